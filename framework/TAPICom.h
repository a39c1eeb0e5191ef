// The telephony line component: a connection whose open and close register and end the
// program's line application, and which passes every line callback on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "framework/Connect.h"
#include "framework/TAPI.h"
#include "platform/telephony/LineApi.h"

// The six values of a line callback, in the order the API passes them.
using TTAPIHandleCallback =
    std::function<void(uint32_t aDevice, uint32_t aMessage, TLineInstance aInstance,
                       uint32_t aParam1, uint32_t aParam2, uint32_t aParam3)>;

// An object that receives the callbacks meant for it: those whose instance value is its
// Identity().
class TTAPILineObject : public TObject {
public:
    TLineInstance Identity() const noexcept { return reinterpret_cast<TLineInstance>(this); }
    virtual void Callback(uint32_t aDevice, uint32_t aMessage, uint32_t aParam1, uint32_t aParam2,
                          uint32_t aParam3) = 0;
};

// Opening, closing, releasing and the callbacks belong to one thread, the one that opened it.
class TTAPILine : public TConnection {
public:
    explicit TTAPILine(TComponent* AOwner);
    ~TTAPILine() override;

    // When true, ReleaseLines leaves the line application open.
    bool KeepConnection = false;
    // Called for every callback of the API.
    TTAPIHandleCallback OnHandleCallback;

    // Frees every line object, the last first; then closes unless KeepConnection is set.
    void ReleaseLines();
    // Passes one callback to OnHandleCallback and, for the messages meant for lines, to every
    // line object whose identity is aInstance.
    virtual void HandleCallback(uint32_t aDevice, uint32_t aMessage, TLineInstance aInstance,
                                uint32_t aParam1, uint32_t aParam2, uint32_t aParam3);

    // Takes ownership of a line object.
    void AddLine(std::unique_ptr<TTAPILineObject> aLine);
    int LineCount() const noexcept { return static_cast<int>(FLines.size()); }
    // The handle of the last successful open (kept after a close) and its device count.
    HLINEAPP LineApp() const noexcept { return FLineApp; }
    uint32_t NumDevs() const noexcept { return FNumDevs; }

    // Releases the lines before the component counts as being destroyed, so that a close it
    // causes still fires its events.
    void BeforeDestruction() noexcept override;

protected:
    void InternalOpen() override;
    void InternalClose() override;

private:
    void FreeLines() noexcept;

    std::vector<std::unique_ptr<TTAPILineObject>> FLines;
    HLINEAPP FLineApp = 0;
    uint32_t FNumDevs = 0;
};

// The callback the component registers: it hands the six values to the global TAPILine.
// Nothing escapes into the API: an exception goes to the application's handler.
void LineCallback(uint32_t aDevice, uint32_t aMessage, TLineInstance aInstance, uint32_t aParam1,
                  uint32_t aParam2, uint32_t aParam3);

// The program's one line component, without an owner; null before CreateTAPILine and after
// FreeTAPILine. Nothing in the programs opens it.
TTAPILine* TAPILine() noexcept;
// Creates the global instance unless it exists.
void CreateTAPILine();
void FreeTAPILine() noexcept;

// Holds the global instance for a scope: the program's start-up creates it, its exit frees it.
class TTAPILineScope {
public:
    TTAPILineScope() { CreateTAPILine(); }
    ~TTAPILineScope() { FreeTAPILine(); }
    TTAPILineScope(const TTAPILineScope&) = delete;
    TTAPILineScope& operator=(const TTAPILineScope&) = delete;
};
