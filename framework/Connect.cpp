/*
 * Drives a connection through opening and closing: SetActive runs the before event, the
 * descendant's InternalOpen or InternalClose, the flag change, then the after event, and skips
 * close events while the component is being destroyed.
 */
#include "framework/Connect.h"

const char* const SConnectionActive = "Connection is active";
const char* const SConnectionInactive = "Connection is inactive";

void RaiseConnectError(const std::string& Msg) {
    throw EConnectError(Msg);
}

void TConnection::SetActive(bool Value) {
    // While streaming in, only a request to open is remembered; Loaded applies it once all
    // properties are set.
    if (IsLoading()) {
        if (Value)
            FStreamedActive = true;
        return;
    }
    if (Value == Active())
        return;
    if (Value) {
        DoBeforeOpen();
        try {
            InternalOpen();
        } catch (...) {
            // Clean up a half-open resource; its own failure replaces the first one.
            InternalClose();
            throw;
        }
        // The flag is set only after InternalOpen returned, so a failed open leaves Active false
        // and runs no AfterOpen.
        FActive.store(true, std::memory_order_release);
        DoAfterOpen();
    } else {
        // During destruction the events are skipped, but InternalClose still runs.
        if (!IsDestroying())
            DoBeforeClose();
        InternalClose();
        FActive.store(false, std::memory_order_release);
        if (!IsDestroying())
            DoAfterClose();
    }
}

void TConnection::CheckActive() const {
    if (!Active())
        RaiseConnectError(SConnectionInactive);
}

void TConnection::CheckInactive() const {
    if (Active())
        RaiseConnectError(SConnectionActive);
}

void TConnection::Loaded() {
    TComponent::Loaded();
    if (FStreamedActive)
        SetActive(true);
}

void TConnection::BeforeDestruction() noexcept {
    TComponent::BeforeDestruction();
    try {
        Close();
    } catch (...) {
        // Nothing may leave a destruction.
    }
}

// Events are called through copies: a handler may replace or clear its event while it runs.
void TConnection::DoBeforeOpen() {
    if (auto handler = BeforeOpen)
        handler(this);
}

void TConnection::DoBeforeClose() {
    if (auto handler = BeforeClose)
        handler(this);
}

void TConnection::DoAfterOpen() {
    if (auto handler = AfterOpen)
        handler(this);
}

void TConnection::DoAfterClose() {
    if (auto handler = AfterClose)
        handler(this);
}
