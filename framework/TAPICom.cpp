#include "framework/TAPICom.h"

#include <atomic>

#include "platform/core/AppHost.h"

namespace {

std::atomic<TTAPILine*> GTAPILine{nullptr};

// Message numbers the API sends about lines and calls; the others concern the application.
bool IsLineMessage(uint32_t aMessage) noexcept {
    return aMessage <= 3 || (aMessage >= 6 && aMessage <= 12) || (aMessage >= 21 && aMessage <= 24);
}

} // namespace

TTAPILine::TTAPILine(TComponent* AOwner) : TConnection(AOwner) {}

TTAPILine::~TTAPILine() {
    // Lines are left here only when the component was deleted without Free.
    FreeLines();
}

void TTAPILine::FreeLines() noexcept {
    while (!FLines.empty()) {
        // Out of the list before it goes.
        std::unique_ptr<TTAPILineObject> line = std::move(FLines.back());
        FLines.pop_back();
    }
}

void TTAPILine::ReleaseLines() {
    FreeLines();
    if (!KeepConnection)
        Close();
}

void TTAPILine::HandleCallback(uint32_t aDevice, uint32_t aMessage, TLineInstance aInstance,
                               uint32_t aParam1, uint32_t aParam2, uint32_t aParam3) {
    // Called through a copy: a handler may replace or clear the event while it runs.
    if (auto handler = OnHandleCallback)
        handler(aDevice, aMessage, aInstance, aParam1, aParam2, aParam3);
    if (!IsLineMessage(aMessage))
        return;
    // The count is taken once: a line object that frees lines meets the bounds check.
    const size_t count = FLines.size();
    for (size_t i = 0; i < count; ++i) {
        if (i >= FLines.size())
            throw EListError(Format("List index out of bounds (%d)", static_cast<int>(i)));
        TTAPILineObject* line = FLines[i].get();
        if (line->Identity() == aInstance)
            line->Callback(aDevice, aMessage, aParam1, aParam2, aParam3);
    }
}

void TTAPILine::AddLine(std::unique_ptr<TTAPILineObject> aLine) {
    if (aLine)
        FLines.push_back(std::move(aLine));
}

void TTAPILine::BeforeDestruction() noexcept {
    try {
        ReleaseLines();
    } catch (...) {
        // Nothing may leave a destruction: the failure goes to the application instead. The
        // connection's own destruction tries the close once more.
        HandleApplicationException(std::current_exception());
    }
    TConnection::BeforeDestruction();
}

void TTAPILine::InternalOpen() {
    const std::string title = ApplicationTitle();
    // This platform has no module instance handles.
    TAPICheck(lineInitialize(&FLineApp, nullptr, LineCallback, title.c_str(), &FNumDevs));
}

void TTAPILine::InternalClose() {
    // After a failed open (the connection is not active yet) there is no line application to
    // end; calling the API with a stale handle would only replace the open's error with its
    // own.
    if (!Active())
        return;
    TAPICheck(lineShutdown(FLineApp));
}

void LineCallback(uint32_t aDevice, uint32_t aMessage, TLineInstance aInstance, uint32_t aParam1,
                  uint32_t aParam2, uint32_t aParam3) {
    try {
        if (TTAPILine* line = TAPILine())
            line->HandleCallback(aDevice, aMessage, aInstance, aParam1, aParam2, aParam3);
    } catch (...) {
        HandleApplicationException(std::current_exception());
    }
}

TTAPILine* TAPILine() noexcept {
    return GTAPILine.load();
}

void CreateTAPILine() {
    if (GTAPILine.load())
        return;
    GTAPILine.store(new TTAPILine(nullptr));
}

void FreeTAPILine() noexcept {
    Free(GTAPILine.exchange(nullptr));
}
