// Connections: components opened and closed through one fixed sequence of events.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/core/Classes.h"

class EConnectError : public Exception {
public:
    using Exception::Exception;
};

extern const char* const SConnectionActive;   // "Connection is active"
extern const char* const SConnectionInactive; // "Connection is inactive"

[[noreturn]] void RaiseConnectError(const std::string& Msg);

class TConnection;
using TConnectionNotifyEvent = std::function<void(TConnection* DataSet)>;

// Descendants supply InternalOpen and InternalClose. Active may be read from any thread;
// only the thread that opens and closes the connection writes it.
class TConnection : public TComponent {
public:
    using TComponent::TComponent;

    bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }
    void SetActive(bool Value);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    void CheckActive() const;
    void CheckInactive() const;

    TConnectionNotifyEvent BeforeOpen;
    TConnectionNotifyEvent BeforeClose;
    TConnectionNotifyEvent AfterOpen;
    TConnectionNotifyEvent AfterClose;

    void Loaded() override;
    // Closes an active connection without close events while the descendant is whole.
    void BeforeDestruction() noexcept override;

protected:
    virtual void InternalOpen() { throw EAbstractError(); }
    virtual void InternalClose() { throw EAbstractError(); }
    virtual void DoBeforeOpen();
    virtual void DoBeforeClose();
    virtual void DoAfterOpen();
    virtual void DoAfterClose();

private:
    std::atomic<bool> FActive{false};
    bool FStreamedActive = false;
};
