#include "framework/term/LogTerm.h"

#include <mutex>

TTerminal* TFileTermLogger::Terminal() const {
    std::lock_guard<TCriticalSection> guard(FLock);
    return FTerminal.Get();
}

void TFileTermLogger::SetTerminal(TTerminal* aTerminal) {
    std::lock_guard<TCriticalSection> guard(FLock);
    FTerminal.Set(aTerminal);
}

void TFileTermLogger::Notification(TComponent* AComponent, TOperation Operation) {
    TFileLogger::Notification(AComponent, Operation);
    if (Operation != TOperation::opRemove || !AComponent)
        return;
    // Logging threads read the reference under the lock; once it is cleared here none of
    // them can still be handing text to the pane.
    std::lock_guard<TCriticalSection> guard(FLock);
    FTerminal.Forget(AComponent);
}

void TFileTermLogger::WriteText(const std::string& S) {
    if (TTerminal* terminal = FTerminal.Get()) {
        if (TermChar() || LogFlags().Contains(lfAutoCR))
            terminal->AddText(S);
        else
            terminal->AddLine(S);
    }
    TFileLogger::WriteText(S);
}
