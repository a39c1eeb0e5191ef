// The timer component: calls OnTimer every Interval milliseconds in the main thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/core/Classes.h"

class QTimer;

using TNotifyEvent = std::function<void(TObject* Sender)>;

// Runs while Enabled and Interval > 0 (not while its owner is being loaded). A tick that
// comes while OnTimer still runs (a handler that shows a box or handles events) is
// skipped, so the handler is never re-entered; an exception that leaves OnTimer is shown
// by the application. Created, used and freed in the main thread.
class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* AOwner);
    ~TTimer() override;

    bool Enabled() const noexcept { return FEnabled; }
    void SetEnabled(bool aValue);
    // Milliseconds; 1000 at creation.
    unsigned Interval() const noexcept { return FInterval; }
    void SetInterval(unsigned aValue);

    TNotifyEvent OnTimer;

    void Loaded() override;
    // Whether the system timer runs now.
    bool Running() const noexcept;

private:
    void UpdateTimer();
    void Tick() noexcept;

    std::unique_ptr<QTimer> FTimer;
    bool FEnabled = true;
    unsigned FInterval = 1000;
    bool FInTick = false;
};
