#include "framework/Connect.h"

const char* const SConnectionActive = "Connection is active";
const char* const SConnectionInactive = "Connection is inactive";

void RaiseConnectError(const std::string& Msg) {
    throw EConnectError(Msg);
}

void TConnection::SetActive(bool Value) {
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
        FActive.store(true, std::memory_order_release);
        DoAfterOpen();
    } else {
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

void TConnection::DoBeforeOpen() {
    if (BeforeOpen)
        BeforeOpen(this);
}

void TConnection::DoBeforeClose() {
    if (BeforeClose)
        BeforeClose(this);
}

void TConnection::DoAfterOpen() {
    if (AfterOpen)
        AfterOpen(this);
}

void TConnection::DoAfterClose() {
    if (AfterClose)
        AfterClose(this);
}
