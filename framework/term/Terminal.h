// A read-only log pane that any thread may feed, with whole lines or terminal-style characters.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QPlainTextEdit>

#include "platform/core/Classes.h"
#include "platform/core/Sync.h"
#include "platform/gui/Application.h"

class TTerminal;

// The pane's feeder: writers queue text here and wake it; it moves everything queued into
// the pane in the main thread. Shared between the pane, the feeder thread and the update
// waiting in the main thread's queue, so whichever of them lets go last frees it; the pane
// never waits for the feeder.
class TTerminalThread : public std::enable_shared_from_this<TTerminalThread> {
public:
    // The feeder rests this long after each update, so a pane is updated at most about
    // twenty-five times a second however fast text comes: often enough to read, and a
    // flood of text costs few repaints.
    static constexpr int kUpdateRestMs = 40;

    // Starts the feeder at once, one priority step above normal where the system allows it.
    static std::shared_ptr<TTerminalThread> Create(TTerminal* aTerminal);
    ~TTerminalThread();
    TTerminalThread(const TTerminalThread&) = delete;
    TTerminalThread& operator=(const TTerminalThread&) = delete;

    // Any thread. Text given after Stop is dropped.
    void AddLine(const std::string& S);
    void AddText(const std::string& S);

    // Main thread. Detaches the pane (a queued update then finds none and does nothing),
    // drops what is queued and ends the feeder, which finishes on its own.
    void Stop();
    bool Terminated() const noexcept { return FTerminated.load(); }

    // Feeders whose thread has not ended yet, in the whole process.
    static int RunningCount() noexcept;
    // Waits at most aTimeoutMs until every feeder has ended and joins their threads; true
    // when none is left. A feeder ends once its pane is destroyed, so call this after the
    // windows are gone and before the application object goes (WaitForWorkerThreads of
    // platform/gui runs it, see there).
    static bool WaitForAll(int aTimeoutMs);

private:
    explicit TTerminalThread(TTerminal* aTerminal);
    void Execute() noexcept;
    void UpdateTerminal(); // main thread

    TTerminal* FTerminal;            // guarded by FLock; cleared by Stop
    std::vector<std::string> FLines; // guarded by FLock
    std::string FText;               // guarded by FLock
    // What the running update took out of the queues; main thread only. Their room goes
    // back to the queues at the next update, so writers append without allocating.
    std::vector<std::string> FTakenLines;
    std::string FTakenText;
    TEvent FEvent{true, false};
    TEvent FRest{true, false}; // set only by Stop: ends the rest between two updates
    std::mutex FLock;
    bool FLineDone = false; // main thread only
    std::atomic<bool> FTerminated{false};
};

// The pane. Also a component, so that loggers can hold a reference that is cleared when the
// pane goes (FreeNotification). The pane belongs to the main thread; AddLine and AddText may
// be called from any thread while the pane exists. Debug builds check that every other
// member runs in the main thread.
class TTerminal : public QPlainTextEdit, public TComponent {
public:
    explicit TTerminal(QWidget* aParent = nullptr, TComponent* AOwner = nullptr);
    ~TTerminal() override;

    // Queue S as one whole line / queue the characters of S. Any thread; never waits for the
    // main thread.
    void AddLine(const std::string& S);
    void AddText(const std::string& S);
    // The same through a reference that may be unset (then nothing happens).
    static void AddLine(TTerminal* aTerminal, const std::string& S) {
        if (aTerminal)
            aTerminal->AddLine(S);
    }
    static void AddText(TTerminal* aTerminal, const std::string& S) {
        if (aTerminal)
            aTerminal->AddText(S);
    }

    // Lines kept; main thread.
    int MaxLines() const noexcept {
        AssertMainThread("TTerminal::MaxLines");
        return FMaxLines;
    }
    void SetMaxLines(int aValue) noexcept {
        AssertMainThread("TTerminal::SetMaxLines");
        FMaxLines = aValue;
    }

    // Applies one character to aLines at the cursor column.
    virtual void PutChar(char aChar, TStringList& aLines);
    // Applies the characters of aText to aLines as PutChar does one by one, then removes
    // the oldest lines beyond aKeep. Its work is bounded by the aKeep lines that remain,
    // however long the text: characters whose lines go again are only followed for the
    // cursor. Returns how many of the lines aLines held before were removed (the oldest).
    int PutText(const std::string& aText, TStringList& aLines, int aKeep);
    // Removes the oldest lines beyond MaxLines.
    void TrimLines(TStringList& aLines) const;

    // The cursor column of the character writer, counted from 0.
    int Col() const noexcept {
        AssertMainThread("TTerminal::Col");
        return FCol;
    }

    // The lines the pane shows (8-bit text). A pane line never holds a line break.
    TStringList Lines() const;
    // Updates run so far; main thread.
    int UpdateCount() const noexcept {
        AssertMainThread("TTerminal::UpdateCount");
        return FUpdateCount;
    }

    // Stops the feeder and clears the references others hold to the pane.
    void BeforeDestruction() noexcept override;

private:
    friend class TTerminalThread;
    // The lines the pane shows, read again from the document if it changed meanwhile.
    const TStringList& Shown() const;
    // Makes the pane show aLines, whose first lines are the shown ones after aDropped of
    // them were taken from the front; only what changed is edited. Takes aLines over.
    void SetLines(TStringList&& aLines, int aDropped);

    int FCol = 0;
    int FMaxLines = 100;
    int FUpdateCount = 0;
    // What the pane's document holds, line by line, while FShownValid (a change from
    // elsewhere, such as clear(), makes it read the document again); main thread.
    mutable TStringList FShown;
    mutable bool FShownValid = true;
    bool FEditing = false;
    const std::shared_ptr<TTerminalThread> FThread;
};
