#include "framework/term/Terminal.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

#include "framework/AuxStr.h"
#include "platform/gui/Application.h"

namespace {

// Every feeder's thread, joined once its loop has ended: by the next Create, or by WaitForAll
// at shutdown. Never freed, so a thread still ending at exit finds it whole.
struct TFeederThreads {
    std::mutex Lock;
    std::condition_variable Ended;
    std::map<std::thread::id, std::thread> Threads; // started, not yet joined
    std::vector<std::thread::id> Finished;          // their loop has ended
    int Running = 0;                                // started, loop not yet ended

    // Takes the threads that have finished their loop, under Lock.
    std::vector<std::thread> TakeFinished() {
        std::vector<std::thread> r;
        for (std::thread::id id : Finished) {
            auto it = Threads.find(id);
            if (it == Threads.end())
                continue;
            r.push_back(std::move(it->second));
            Threads.erase(it);
        }
        Finished.clear();
        return r;
    }
};

TFeederThreads& Feeders() {
    static TFeederThreads* feeders = new TFeederThreads;
    return *feeders;
}

// Outside Lock: a thread being joined may still be leaving its last lock.
void JoinAll(std::vector<std::thread>& aThreads) noexcept {
    for (std::thread& t : aThreads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
}

// Best effort: a thread's nice value is its priority; raising it may need rights we lack.
void RaisePriorityOneStep() noexcept {
    const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, tid, nice - 1);
}

// A pane line never holds a line break: a whole line that has some becomes several lines.
void AppendSplit(TStringList& aLines, const std::string& S) {
    size_t start = 0;
    for (size_t i = 0; i < S.size(); ++i) {
        if (S[i] != '\r' && S[i] != '\n')
            continue;
        aLines.Add(S.substr(start, i - start));
        if (S[i] == '\r' && i + 1 < S.size() && S[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    aLines.Add(S.substr(start));
}

// The number of pane lines AppendSplit makes of S.
int SplitCount(const std::string& S) {
    int n = 1;
    for (size_t i = 0; i < S.size(); ++i) {
        if (S[i] == '\n') {
            ++n;
        } else if (S[i] == '\r') {
            ++n;
            if (i + 1 < S.size() && S[i + 1] == '\n')
                ++i;
        }
    }
    return n;
}

// Removes the oldest lines beyond aKeep; 0 or less removes every line. Returns how many went.
int KeepNewest(TStringList& aLines, int aKeep) {
    const int extra = aLines.Count() - std::max(aKeep, 0);
    if (extra <= 0)
        return 0;
    aLines.DeleteFirst(extra);
    return extra;
}

// Line feeds among an update's characters add lines after the trim, which the next update
// trims. Past MaxLines of them the oldest go at once, so an update's work stays bounded by
// the pane's size however much text queued up meanwhile.
int LinesAfterCharacters(int aMaxLines) {
    const int keep = std::max(aMaxLines, 0);
    return keep > std::numeric_limits<int>::max() / 2 ? std::numeric_limits<int>::max() : 2 * keep;
}

bool IsCursorChar(char c) {
    return c == '\b' || c == '\n' || c == '\r';
}

// The cursor column after the characters of aText before aEnd, starting from aCol.
int ColumnAfter(const std::string& aText, size_t aEnd, int aCol) {
    size_t i = 0;
    if (const void* cr = ::memrchr(aText.data(), '\r', aEnd)) {
        i = static_cast<size_t>(static_cast<const char*>(cr) - aText.data()) + 1;
        aCol = 0;
    }
    for (; i < aEnd; ++i) {
        if (aText[i] == '\b') {
            if (aCol > 0)
                --aCol;
        } else if (aText[i] != '\n') {
            ++aCol;
        }
    }
    return aCol;
}

// PutChar for each character of aText from aFrom on, a run of ordinary characters at once.
void WriteChars(const std::string& aText, size_t aFrom, TStringList& aLines, int& aCol) {
    const size_t n = aText.size();
    if (aFrom >= n)
        return;
    if (aLines.Count() == 0)
        aLines.Add(std::string());
    std::string* line = &aLines.Line(aLines.Count() - 1);
    size_t i = aFrom;
    while (i < n) {
        switch (aText[i]) {
        case '\b':
            if (aCol > 0)
                --aCol;
            ++i;
            break;
        case '\n':
            aLines.Add(SpaceStr(aCol));
            line = &aLines.Line(aLines.Count() - 1);
            ++i;
            break;
        case '\r':
            aCol = 0;
            ++i;
            break;
        default: {
            size_t j = i + 1;
            while (j < n && !IsCursorChar(aText[j]))
                ++j;
            const size_t at = static_cast<size_t>(std::max(aCol, 0));
            const size_t len = j - i;
            if (line->size() < at + len)
                line->resize(at + len, ' ');
            line->replace(at, len, aText, i, len);
            aCol = static_cast<int>(at + len);
            i = j;
            break;
        }
        }
    }
}

class TUpdateLock {
public:
    explicit TUpdateLock(QWidget& aWidget) : FWidget(aWidget), FWas(aWidget.updatesEnabled()) {
        FWidget.setUpdatesEnabled(false);
    }
    ~TUpdateLock() { FWidget.setUpdatesEnabled(FWas); }
    TUpdateLock(const TUpdateLock&) = delete;
    TUpdateLock& operator=(const TUpdateLock&) = delete;

private:
    QWidget& FWidget;
    bool FWas;
};

bool SameLines(const TStringList& A, const TStringList& B) {
    if (A.Count() != B.Count())
        return false;
    for (int i = 0; i < A.Count(); ++i)
        if (A[i] != B[i])
            return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// TTerminalThread

TTerminalThread::TTerminalThread(TTerminal* aTerminal) : FTerminal(aTerminal) {}

TTerminalThread::~TTerminalThread() = default;

std::shared_ptr<TTerminalThread> TTerminalThread::Create(TTerminal* aTerminal) {
    static std::once_flag registered;
    std::call_once(registered, [] { RegisterWorkerWait(&TTerminalThread::WaitForAll); });

    std::shared_ptr<TTerminalThread> self(new TTerminalThread(aTerminal));
    TFeederThreads& feeders = Feeders();
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> guard(feeders.Lock);
        done = feeders.TakeFinished();
        // The thread keeps the feeder alive until its loop ends, then lets go of it. It
        // reports its end under the lock, which it takes only after it was listed here.
        std::thread t([keep = self]() mutable {
            keep->Execute();
            keep.reset();
            TFeederThreads& f = Feeders();
            {
                std::lock_guard<std::mutex> g(f.Lock);
                f.Finished.push_back(std::this_thread::get_id());
                --f.Running;
            }
            f.Ended.notify_all();
        });
        const std::thread::id id = t.get_id();
        feeders.Threads.emplace(id, std::move(t));
        ++feeders.Running;
    }
    JoinAll(done);
    return self;
}

int TTerminalThread::RunningCount() noexcept {
    TFeederThreads& feeders = Feeders();
    std::lock_guard<std::mutex> guard(feeders.Lock);
    return feeders.Running;
}

bool TTerminalThread::WaitForAll(int aTimeoutMs) {
    TFeederThreads& feeders = Feeders();
    std::vector<std::thread> done;
    bool all;
    {
        std::unique_lock<std::mutex> lock(feeders.Lock);
        all = feeders.Ended.wait_for(lock, std::chrono::milliseconds(std::max(aTimeoutMs, 0)),
                                     [&] { return feeders.Running == 0; });
        done = feeders.TakeFinished();
    }
    JoinAll(done);
    return all;
}

void TTerminalThread::AddLine(const std::string& S) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FTerminated.load())
            return;
        FLines.push_back(S);
    }
    FEvent.SetEvent();
}

void TTerminalThread::AddText(const std::string& S) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FTerminated.load())
            return;
        FText += S;
    }
    FEvent.SetEvent();
}

void TTerminalThread::Stop() {
    AssertMainThread("TTerminalThread::Stop");
    {
        std::lock_guard<std::mutex> guard(FLock);
        FTerminal = nullptr;
        FTerminated.store(true);
        FLines.clear();
        FText.clear();
    }
    FEvent.SetEvent();
    FRest.SetEvent();
}

void TTerminalThread::Execute() noexcept {
    RaisePriorityOneStep();
    while (!FTerminated.load()) {
        try {
            FEvent.WaitFor(-1);
            if (FTerminated.load())
                break;
            // Reset before the update takes the queues: text queued meanwhile wakes us again.
            FEvent.ResetEvent();
            TPendingCall update;
            {
                // Posted under the lock, so the pane is alive when the call is queued; once
                // the pane goes, Qt drops the queued call and the wait below ends.
                std::lock_guard<std::mutex> guard(FLock);
                if (!FTerminal)
                    break;
                update =
                    PostCall(FTerminal, [self = shared_from_this()] { self->UpdateTerminal(); });
            }
            update.Wait();
            // A moment's rest after each update: what is written meanwhile goes into the next
            // one, and writers find no sleeping feeder to wake, which would cost each of
            // them a system call under a flood of text.
            FRest.WaitFor(kUpdateRestMs);
        } catch (...) {
            // A failed update loses nothing queued after it; go on feeding.
        }
    }
}

void TTerminalThread::UpdateTerminal() {
    AssertMainThread("TTerminalThread::UpdateTerminal");
    TTerminal* t;
    {
        std::lock_guard<std::mutex> guard(FLock);
        t = FTerminal;
    }
    if (!t)
        return;
    ++t->FUpdateCount;

    const TStringList& shown = t->Shown();
    const int keep = std::max(t->FMaxLines, 0);

    // The queues get back the room of what the last update took, so writers append without
    // allocating.
    FTakenLines.clear();
    FTakenText.clear();
    {
        std::lock_guard<std::mutex> guard(FLock);
        FTakenLines.swap(FLines);
        FTakenText.swap(FText);
    }

    // Whole lines. Only the newest MaxLines of them can stay, so a flood of them is split
    // no further back than that; once they fill the pane, none of its lines stays.
    size_t first = FTakenLines.size();
    int pieces = 0;
    while (first > 0 && pieces < keep)
        pieces += SplitCount(FTakenLines[--first]);
    const bool oldLinesGo = !FTakenLines.empty() && pieces >= keep;
    TStringList L;
    if (!oldLinesGo)
        L = shown;
    for (size_t i = first; i < FTakenLines.size(); ++i)
        AppendSplit(L, FTakenLines[i]);
    if (!FTakenLines.empty()) {
        t->FCol = 0;
        FLineDone = true;
    }

    const int beforeTrim = L.Count();
    t->TrimLines(L);
    // Shown lines taken from the front so far; the rest of them begin L.
    int dropped = oldLinesGo ? shown.Count() : beforeTrim - L.Count();

    if (!FTakenText.empty()) {
        // Characters after a whole line begin a line of their own.
        if (FLineDone)
            L.Add(std::string());
        FLineDone = false;
        const int limit = LinesAfterCharacters(keep);
        int removed;
        if (typeid(*t) == typeid(TTerminal)) {
            removed = t->PutText(FTakenText, L, limit);
        } else {
            // A pane with a PutChar of its own gets every character through it.
            for (char c : FTakenText)
                t->PutChar(c, L);
            removed = KeepNewest(L, limit);
        }
        // Lines only grow at the end; what the limit took came from the front, where the
        // shown lines still in L are.
        dropped += std::min(removed, shown.Count() - dropped);
    }

    // A flood's room is not kept.
    constexpr size_t RoomKept = 1 << 20;
    FTakenLines.clear();
    FTakenText.clear();
    if (FTakenLines.capacity() > RoomKept / sizeof(std::string))
        std::vector<std::string>().swap(FTakenLines);
    if (FTakenText.capacity() > RoomKept)
        std::string().swap(FTakenText);

    {
        // One redraw for the whole update.
        TUpdateLock redraw(*t);
        if (!SameLines(shown, L))
            t->SetLines(std::move(L), dropped);
        // The pane shows what L held.
        int P = t->FCol;
        for (int i = 0; i + 1 < shown.Count(); ++i)
            P += static_cast<int>(shown[i].size()) + 1;
        P = std::clamp(P, 0, std::max(0, t->document()->characterCount() - 1));
        QTextCursor c = t->textCursor();
        if (c.position() != P || c.hasSelection()) {
            c.setPosition(P);
            t->setTextCursor(c);
        }
    }
    t->ensureCursorVisible();
}

// ---------------------------------------------------------------------------
// TTerminal

TTerminal::TTerminal(QWidget* aParent, TComponent* AOwner)
    : QPlainTextEdit(aParent), TComponent(AOwner), FThread(TTerminalThread::Create(this)) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    // The pane is edited in place at every update: no undo history may pile up.
    document()->setUndoRedoEnabled(false);
    QObject::connect(document(), &QTextDocument::contentsChanged, this, [this] {
        if (!FEditing)
            FShownValid = false;
    });
    // A read-only pane still shows where the writer stands.
    setTextInteractionFlags(textInteractionFlags() | Qt::TextSelectableByKeyboard);
}

TTerminal::~TTerminal() {
    BeforeDestruction();
}

void TTerminal::BeforeDestruction() noexcept {
    try {
        FThread->Stop();
    } catch (...) {
    }
    TComponent::BeforeDestruction();
}

void TTerminal::AddLine(const std::string& S) {
    FThread->AddLine(S);
}

void TTerminal::AddText(const std::string& S) {
    FThread->AddText(S);
}

void TTerminal::PutChar(char aChar, TStringList& aLines) {
    AssertMainThread("TTerminal::PutChar");
    if (aLines.Count() == 0)
        aLines.Add(std::string());
    switch (aChar) {
    case '\b':
        if (FCol > 0)
            --FCol;
        break;
    case '\n':
        aLines.Add(SpaceStr(FCol));
        break;
    case '\r':
        FCol = 0;
        break;
    default: {
        std::string& s = aLines.Line(aLines.Count() - 1);
        const size_t col = static_cast<size_t>(std::max(FCol, 0));
        if (s.size() < col + 1)
            s.resize(col + 1, ' ');
        s[col] = aChar;
        FCol = static_cast<int>(col) + 1;
        break;
    }
    }
}

int TTerminal::PutText(const std::string& aText, TStringList& aLines, int aKeep) {
    AssertMainThread("TTerminal::PutText");
    const int keep = std::max(aKeep, 0);
    const int before = aLines.Count();
    // With aKeep line feeds or more in the text, every line that stays is made by one of
    // the last aKeep of them, as blanks up to the cursor's column at that moment; the text
    // before only moves the cursor.
    size_t from = 0;
    bool cut = keep == 0;
    size_t at = aText.size();
    for (int found = 0; !cut && at > 0;) {
        const void* lf = ::memrchr(aText.data(), '\n', at);
        if (!lf)
            break;
        at = static_cast<size_t>(static_cast<const char*>(lf) - aText.data());
        cut = ++found == keep;
    }
    if (cut) {
        FCol = ColumnAfter(aText, at, FCol);
        aLines.Clear();
        from = at;
    }
    WriteChars(aText, from, aLines, FCol);
    const int removed = KeepNewest(aLines, keep);
    return cut ? before : std::min(removed, before);
}

void TTerminal::TrimLines(TStringList& aLines) const {
    AssertMainThread("TTerminal::TrimLines");
    KeepNewest(aLines, FMaxLines);
}

TStringList TTerminal::Lines() const {
    AssertMainThread("TTerminal::Lines");
    return Shown();
}

const TStringList& TTerminal::Shown() const {
    if (!FShownValid) {
        FShown.Clear();
        for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
            FShown.Add(b.text().toLatin1().toStdString());
        // Every line is followed by a line break, so the last block is the empty one after it.
        if (FShown.Count() > 0 && FShown[FShown.Count() - 1].empty())
            FShown.Delete(FShown.Count() - 1);
        FShownValid = true;
    }
    return FShown;
}

void TTerminal::SetLines(TStringList&& aLines, int aDropped) {
    AssertMainThread("TTerminal::SetLines");
    // The lines kept from before stay in the document; under a flood this keeps an update's
    // cost to the text that changed instead of the whole pane.
    const int old = Shown().Count();
    const int front = std::clamp(aDropped, 0, old);
    int same = 0;
    while (front + same < old && same < aLines.Count() && FShown[front + same] == aLines[same])
        ++same;
    QString text;
    for (int i = same; i < aLines.Count(); ++i) {
        const std::string& s = aLines[i];
        text += QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
        text += QLatin1Char('\n');
    }
    FEditing = true;
    QTextDocument* doc = document();
    QTextCursor c(doc);
    c.beginEditBlock();
    // Line i is block i, and an empty block follows the last line's break. The tail goes
    // first, so the front's positions stay as they were.
    c.setPosition(doc->findBlockByNumber(front + same).position());
    c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    c.removeSelectedText();
    c.insertText(text);
    if (front > 0) {
        c.setPosition(0);
        c.setPosition(doc->findBlockByNumber(front).position(), QTextCursor::KeepAnchor);
        c.removeSelectedText();
    }
    c.endEditBlock();
    FEditing = false;
    FShown = std::move(aLines);
    FShownValid = true;
}
