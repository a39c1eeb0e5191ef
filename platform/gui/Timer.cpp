/*
 * Owns a QTimer whose timeouts go through Tick to OnTimer. Each change of Enabled or Interval, and
 * the end of loading, stops the QTimer and restarts it through UpdateTimer when the settings allow
 * it.
 */
#include "platform/gui/Timer.h"

#include <QTimer>

#include "platform/gui/Application.h"

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner), FTimer(std::make_unique<QTimer>()) {
    QObject::connect(FTimer.get(), &QTimer::timeout, FTimer.get(), [this] { Tick(); });
    UpdateTimer();
}

TTimer::~TTimer() = default;

void TTimer::SetEnabled(bool aValue) {
    if (aValue == FEnabled)
        return;
    FEnabled = aValue;
    UpdateTimer();
}

void TTimer::SetInterval(unsigned aValue) {
    if (aValue == FInterval)
        return;
    FInterval = aValue;
    UpdateTimer();
}

void TTimer::Loaded() {
    TComponent::Loaded();
    UpdateTimer();
}

bool TTimer::Running() const noexcept {
    return FTimer->isActive();
}

void TTimer::UpdateTimer() {
    // A new setting starts the interval afresh, as the system timer is set anew.
    FTimer->stop();
    // Interval 0 leaves the timer stopped. For example, setting Interval 10 while loading starts
    // nothing until Loaded calls here again.
    if (FEnabled && FInterval > 0 && !IsLoading() && !IsDestroying())
        FTimer->start(static_cast<int>(FInterval));
}

void TTimer::Tick() noexcept {
    if (FInTick || !OnTimer)
        return;
    // A tick that arrives while the handler runs a nested event loop finds FInTick set and returns
    // at once. RunEvent shows what escapes the handler, so the flag is cleared again.
    FInTick = true;
    RunEvent([this] { OnTimer(this); });
    FInTick = false;
}
