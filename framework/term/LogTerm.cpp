#include "framework/term/LogTerm.h"

#include <mutex>

TTerminal* TFileTermLogger::Terminal() const {
    std::lock_guard<TCriticalSection> guard(FLock);
    return FTerminal;
}

void TFileTermLogger::SetTerminal(TTerminal* aTerminal) {
    std::lock_guard<TCriticalSection> guard(FLock);
    if (aTerminal == FTerminal)
        return;
    if (FTerminal)
        RemoveFreeNotification(FTerminal);
    FTerminal = aTerminal;
    if (FTerminal)
        FreeNotification(FTerminal);
}

void TFileTermLogger::Notification(TComponent* AComponent, TOperation Operation) {
    TFileLogger::Notification(AComponent, Operation);
    if (Operation != TOperation::opRemove || !AComponent)
        return;
    // Logging threads read the reference under the lock; once it is cleared here none of
    // them can still be handing text to the pane.
    std::lock_guard<TCriticalSection> guard(FLock);
    if (FTerminal && static_cast<TComponent*>(FTerminal) == AComponent)
        FTerminal = nullptr;
}

void TFileTermLogger::WriteText(const std::string& S) {
    if (FTerminal) {
        if (TermChar() || LogFlags().Contains(lfAutoCR))
            FTerminal->AddText(S);
        else
            FTerminal->AddLine(S);
    }
    TFileLogger::WriteText(S);
}
