// A file logger that also shows every formatted text in a terminal pane.
#pragma once

#include <atomic>

#include "framework/Logger.h"
#include "framework/term/Terminal.h"

class TFileTermLogger : public TFileLogger {
public:
    using TFileLogger::TFileLogger;

    // The pane that shows every formatted text; null means the file only. Not owned: cleared
    // (under the logger's lock) when the pane is destroyed. Set in the main thread.
    TTerminal* Terminal() const;
    void SetTerminal(TTerminal* aTerminal);

    // Feed the pane with characters (AddText) instead of whole lines (AddLine).
    bool TermChar() const noexcept { return FTermChar.load(); }
    void SetTermChar(bool aValue) noexcept { FTermChar.store(aValue); }

    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    void WriteText(const std::string& S) override;

private:
    TComponentRef<TTerminal> FTerminal{*this}; // guarded by FLock
    std::atomic<bool> FTermChar{false};
};
