/*
 * Checks the terminal pane, which takes text and whole lines from any thread and applies them on
 * the main thread in batched updates, each counted by UpdateCount. Table cases queue groups of
 * AddLine and AddText calls, wait for one update per group with Settle, and compare the lines, the
 * writer's column and the caret. Randomized tests hold PutText to per-character PutChar plus
 * TrimLines, and hold the pane's updates to a second pane used only as a model of the plain rules.
 * Further tests cover trimming, the lifetime of the feeder threads against their panes, and which
 * members are for the main thread only.
 */
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QTextCursor>

#include <gtest/gtest.h>

#include "framework/term/Terminal.h"
#include "framework/term/tests/PaneSupport.h"
#include "platform/gui/Application.h"

namespace {

using panetest::LinesOf;
using panetest::Settle;
using panetest::WaitMs;

// One queued call: Line picks AddLine, otherwise AddText, with S as its argument.
struct TStep {
    bool Line; // AddLine, else AddText
    std::string S;
};

// A table row: Lines is the pane's text after all updates, Col the writer's column, and CaretLine
// and CaretColumn the block and the position within it where the caret must end.
struct TCase {
    const char* Name;
    std::vector<std::vector<TStep>> Updates; // each inner list is queued before one update
    std::vector<std::string> Lines;
    int Col;
    int CaretLine, CaretColumn;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const TCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class TerminalFeed : public testing::TestWithParam<TCase> {};

// Up to aMax characters drawn from aAlphabet.
std::string RandomText(std::mt19937& aRandom, const std::string& aAlphabet, size_t aMax) {
    // The length is uniform in 0..aMax inclusive, so empty strings come up too; each character is
    // then drawn uniformly by position, so characters repeated in aAlphabet are drawn more often.
    std::string s(std::uniform_int_distribution<size_t>(0, aMax)(aRandom), ' ');
    for (char& ch : s)
        ch = aAlphabet[std::uniform_int_distribution<size_t>(0, aAlphabet.size() - 1)(aRandom)];
    return s;
}

} // namespace

// The steps of each case are queued while the main thread handles no event, so each group
// reaches the pane in one update.
TEST_P(TerminalFeed, ShowsTheExpectedLines) {
    const TCase& c = GetParam();
    TTerminal pane;
    // No event is handled between the calls of one group, so the pane takes them as one batch;
    // Settle then waits for the update that applies it.
    for (const auto& update : c.Updates) {
        for (const TStep& s : update) {
            if (s.Line)
                pane.AddLine(s.S);
            else
                pane.AddText(s.S);
        }
        Settle(pane);
    }
    EXPECT_EQ(LinesOf(pane), c.Lines);
    EXPECT_EQ(pane.Col(), c.Col);
    // The caret must sit, without a selection, at the writer's position: for example "ab\nc"
    // leaves it in block 1 at position 3, just after the padded "  c".
    QTextCursor caret = pane.textCursor();
    EXPECT_FALSE(caret.hasSelection());
    EXPECT_EQ(caret.blockNumber(), c.CaretLine);
    EXPECT_EQ(caret.positionInBlock(), c.CaretColumn);
}

// The empty first argument gives the instances no prefix, and the last names each test after its
// Name, which therefore has to stay a valid identifier. The rows show the rules: \r returns to
// column 0 and a lone \n moves down one line keeping the column, so "ab\nc" pads to "  c"; \b
// steps left without erasing, so "abc\b\bX" gives "aXc"; a whole line resets the column and later
// characters open a fresh line; an update's whole lines come before its characters; and a whole
// line holding breaks becomes several lines.
INSTANTIATE_TEST_SUITE_P(
    , TerminalFeed,
    testing::Values(
        // The worked examples, one update each.
        TCase{"Example1", {{{false, "ab\r\nc"}}}, {"ab", "c"}, 1, 1, 1},
        TCase{"Example2", {{{false, "ab\r\nc"}}, {{true, "X"}}}, {"ab", "c", "X"}, 0, 2, 0},
        TCase{"Example3",
              {{{false, "ab\r\nc"}}, {{true, "X"}}, {{false, "d"}}},
              {"ab", "c", "X", "d"},
              1,
              3,
              1},
        TCase{"Example4", {{{false, "abc\b\bX"}}}, {"aXc"}, 2, 0, 2},
        TCase{"Example5", {{{false, "ab\nc"}}}, {"ab", "  c"}, 3, 1, 3},
        // Terminal rules.
        TCase{"CrLfStartsALineAtColumn0", {{{false, "abc\r\n"}}}, {"abc", ""}, 0, 1, 0},
        TCase{"CrReturnsToColumn0", {{{false, "abc\rX"}}}, {"Xbc"}, 1, 0, 1},
        TCase{"BackspaceAtColumn0DoesNothing", {{{false, "\b\bxy"}}}, {"xy"}, 2, 0, 2},
        TCase{"ControlCharactersAreWritten", {{{false, "a\tb\x01"}}}, {"a\tb\x01"}, 4, 0, 4},
        TCase{
            "CharactersContinueAcrossUpdates", {{{false, "ab"}}, {{false, "c"}}}, {"abc"}, 3, 0, 3},
        TCase{"EmptyTextChangesNothing", {{{false, "ab"}}, {{false, ""}}}, {"ab"}, 2, 0, 2},
        TCase{"EmptyLineIsAppended", {{{true, "a"}}, {{true, ""}}}, {"a", ""}, 0, 1, 0},
        TCase{"LinesComeBeforeCharactersOfTheSameUpdate",
              {{{false, "c"}, {true, "L"}}},
              {"L", "c"},
              1,
              1,
              1},
        TCase{"ALineWithBreaksBecomesSeveralLines",
              {{{true, "\r\nA-01)48 "}}},
              {"", "A-01)48 "},
              0,
              1,
              0}),
    [](const testing::TestParamInfo<TCase>& aInfo) { return std::string(aInfo.param.Name); });

// Defaults: read-only, no wrapping, 100 kept lines, column 0 and an empty document.
TEST(Terminal, ConstructedReadOnlyWithoutWordWrapKeeping100Lines) {
    TTerminal pane;
    EXPECT_TRUE(pane.isReadOnly());
    EXPECT_EQ(pane.lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(pane.MaxLines(), 100);
    EXPECT_EQ(pane.Col(), 0);
    EXPECT_TRUE(LinesOf(pane).empty());
}

// Every byte from 1 to 255 except the three the pane interprets (\b, \n, \r) must come back
// unchanged, high bytes and other control codes included.
TEST(Terminal, EveryOtherByteSurvivesThePane) {
    std::string all;
    for (int c = 1; c < 256; ++c)
        if (c != '\b' && c != '\n' && c != '\r')
            all += static_cast<char>(c);
    TTerminal pane;
    pane.AddText(all);
    Settle(pane);
    EXPECT_EQ(LinesOf(pane), std::vector<std::string>{all});
    // A second update finds the pane's text unchanged.
    pane.AddText("");
    Settle(pane);
    EXPECT_EQ(LinesOf(pane), std::vector<std::string>{all});
}

TEST(Terminal, A101stLineRemovesTheOldestInTheSameUpdate) {
    TTerminal pane;
    for (int i = 1; i <= 100; ++i)
        pane.AddLine("line " + std::to_string(i));
    Settle(pane);
    ASSERT_EQ(LinesOf(pane).size(), 100u);
    pane.AddLine("line 101");
    Settle(pane);
    auto lines = LinesOf(pane);
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 101");
}

// Characters may leave up to twice MaxLines lines: with MaxLines 2 all four lines of the text
// stay, and only the next update, even an empty one, trims them to the last two.
TEST(Terminal, LineFeedsAmongCharactersAreTrimmedByTheNextUpdate) {
    TTerminal pane;
    pane.SetMaxLines(2);
    pane.AddText("a\r\nb\r\nc\r\nd");
    Settle(pane);
    EXPECT_EQ(LinesOf(pane), (std::vector<std::string>{"a", "b", "c", "d"}));
    pane.AddText("");
    Settle(pane);
    EXPECT_EQ(LinesOf(pane), (std::vector<std::string>{"c", "d"}));
}

TEST(Terminal, TheDocumentShowsTheLinesAfterEveryKindOfUpdate) {
    // Updates edit the document in place: what it shows must stay what Lines() says.
    TTerminal pane;
    pane.SetMaxLines(5);
    // Lines() joined with a newline after every line must equal the document's plain text, which
    // ends each line with a break.
    auto shown = [&] {
        std::string joined;
        for (const std::string& l : LinesOf(pane))
            joined += l + "\n";
        return pane.toPlainText().toStdString() == joined;
    };
    // The steps cover an edit inside a partial line, overflow past MaxLines, trimming by the next
    // update, a whole line, a whole line that pushes out every older line, a bare line break,
    // clear() and text after it.
    const std::vector<std::function<void()>> steps = {
        [&] { pane.AddText("ab\r\ncd"); },
        [&] { pane.AddText("\bX\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6"); }, // past MaxLines
        [&] { pane.AddText("7"); },                                 // trimmed now
        [&] { pane.AddLine("whole"); },
        [&] { pane.AddLine("a\r\nb\r\nc\r\nd\r\ne\r\nf"); }, // all old lines go
        [&] { pane.AddText("\r\n"); },
        [&] { pane.clear(); },
        [&] { pane.AddText("y"); },
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        steps[i]();
        // Step 6 is clear(), which is neither AddLine nor AddText, so no update is waited for
        // after it; the check that follows sees its direct effect on the document.
        if (i != 6)
            Settle(pane);
        EXPECT_TRUE(shown()) << pane.toPlainText().toStdString();
    }
    // The bare "\r\n" of step 5 left the column at 0, so after clear() the "y" lands at column 0
    // with no padding.
    EXPECT_EQ(LinesOf(pane), std::vector<std::string>{"y"});
}

// Six lines with MaxLines 2 keep the last four (2 × 2); the caret ends in block 3, after the "f"
// at column 1.
TEST(Terminal, AnUpdateLeavesAtMostMaxLinesLinesBeyondMaxLines) {
    TTerminal pane;
    pane.SetMaxLines(2);
    pane.AddText("a\r\nb\r\nc\r\nd\r\ne\r\nf");
    Settle(pane);
    EXPECT_EQ(LinesOf(pane), (std::vector<std::string>{"c", "d", "e", "f"}));
    EXPECT_EQ(pane.Col(), 1);
    EXPECT_EQ(pane.textCursor().blockNumber(), 3);
    EXPECT_EQ(pane.toPlainText().toStdString(), "c\nd\ne\nf\n");
}

// Before is settled first, then Queued arrives as one update under MaxLines 3. Queued strings
// split at \r\n, \r or \n, so the first case yields o1 o2 x p1 p2 p3 y and keeps the newest three,
// and the last yields o1 a b c, trimmed to a b c.
TEST(Terminal, AFloodOfWholeLinesKeepsTheNewestPieces) {
    struct {
        const char* Name;
        std::vector<std::string> Before, Queued, After;
    } cases[] = {
        {"the newest fill the pane", {"o1", "o2"}, {"x", "p1\r\np2\rp3", "y"}, {"p2", "p3", "y"}},
        {"old lines stay below them", {"o1", "o2"}, {"n1\r\nn2"}, {"o2", "n1", "n2"}},
        {"exactly full", {"o1"}, {"a", "b\nc"}, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTerminal pane;
        pane.SetMaxLines(3);
        for (const std::string& s : c.Before)
            pane.AddLine(s);
        Settle(pane);
        for (const std::string& s : c.Queued)
            pane.AddLine(s);
        Settle(pane);
        EXPECT_EQ(LinesOf(pane), c.After);
    }
}

// PutText must leave the lines and the cursor exactly as PutChar for every character and a
// trim afterwards; texts are long beside aKeep, so most of them are cut.
TEST(Terminal, PutTextActsAsPutCharForEveryCharacter) {
    // A fixed seed makes every run draw the same texts, so a failing round can be replayed.
    std::mt19937 random(20261216);
    auto randomText = [&](size_t aMax) {
        // Six of the eleven characters are \b, \r or \n, so backspaces and breaks make up most of
        // each text.
        return RandomText(random, std::string("abc \t\b\b\r\n\n\r"), aMax);
    };
    // The two panes' cursors stay equal from round to round.
    TTerminal fast, plain;
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        TStringList start;
        for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i)
            start.Add(randomText(6));
        // The same cursor column on both.
        TStringList scratch;
        // Random characters written into a throwaway list move both panes' columns to the same
        // random value, so PutText starts from varied columns.
        for (char ch : randomText(8)) {
            fast.PutChar(ch, scratch);
            plain.PutChar(ch, scratch);
        }
        // Every tenth round allows up to 400 characters instead of 40, many more lines than any
        // keep of at most 8.
        const std::string text = randomText(round % 10 == 0 ? 400 : 40);
        // keep spans -1 to 8, so zero and a negative value are compared too; the plain pane takes
        // the same value through SetMaxLines.
        const int keep = std::uniform_int_distribution<int>(-1, 8)(random);

        TStringList a = start, b = start;
        fast.PutText(text, a, keep);
        for (char ch : text)
            plain.PutChar(ch, b);
        plain.SetMaxLines(keep);
        plain.TrimLines(b);
        // Count is checked beside Text, and Col as well because the next round starts from it.
        ASSERT_EQ(a.Text(), b.Text());
        ASSERT_EQ(a.Count(), b.Count());
        ASSERT_EQ(fast.Col(), plain.Col());
    }
}

// Random updates of whole lines and characters against the update's plain rules: whole lines
// appended and trimmed, then the characters one by one, at most MaxLines lines beyond MaxLines.
TEST(Terminal, UpdatesShowWhatThePlainRulesGive) {
    // A fixed seed keeps the 150 updates the same on every run.
    std::mt19937 random(1216);
    auto randomText = [&](size_t aMax) { return RandomText(random, "ab\b\r\n\r\n", aMax); };
    // model is never shown; only its column, its PutChar and its TrimLines are used to build
    // expected.
    TTerminal pane, model;
    TStringList expected;
    // lineDone records, across updates, that the last thing added was a whole line, so the next
    // characters must open a fresh line.
    bool lineDone = false;
    for (int update = 0; update < 150; ++update) {
        SCOPED_TRACE(update);
        // MaxLines is drawn anew for each update, from 0 to 6, on both panes.
        const int maxLines = std::uniform_int_distribution<int>(0, 6)(random);
        pane.SetMaxLines(maxLines);
        model.SetMaxLines(maxLines);
        std::vector<std::string> lines;
        // Drawing from -3 to 4 gives no whole lines in half the updates, the four values that are
        // not above 0.
        for (int i = std::uniform_int_distribution<int>(-3, 4)(random); i > 0; --i)
            lines.push_back(randomText(12));
        const std::string text = randomText(update % 7 == 0 ? 200 : 30);

        for (const std::string& l : lines) {
            pane.AddLine(l);
            TStringList split;
            split.SetText(l);
            // A line ending in a break still makes its empty last piece.
            if (l.empty() || l.back() == '\r' || l.back() == '\n')
                split.Add(std::string());
            expected.AddStrings(split);
            TStringList scratch;
            // A whole line leaves the writer at column 0; PutChar('\r') on a throwaway list moves
            // the model there without touching expected.
            model.PutChar('\r', scratch); // column 0
            lineDone = true;
        }
        // Whole lines are trimmed to MaxLines first, before this update's characters are added
        // after them.
        model.TrimLines(expected);
        pane.AddText(text);
        // Empty text adds nothing and leaves lineDone as it is, so characters in a later update
        // still open a fresh line.
        if (!text.empty()) {
            if (lineDone)
                expected.Add(std::string());
            lineDone = false;
            for (char ch : text)
                model.PutChar(ch, expected);
            // After the characters up to twice MaxLines lines may stay: MaxLines 3 keeps six.
            model.SetMaxLines(2 * maxLines);
            model.TrimLines(expected);
        }
        Settle(pane);

        ASSERT_EQ(pane.Lines().Text(), expected.Text());
        ASSERT_EQ(pane.Col(), model.Col());
        std::string shown;
        for (int i = 0; i < expected.Count(); ++i)
            shown += expected[i] + "\n";
        // The document holds each line followed by a newline; toLatin1 turns it back into one byte
        // per character.
        ASSERT_EQ(pane.toPlainText().toLatin1().toStdString(), shown);
        QTextCursor caret = pane.textCursor();
        // The caret sits in the last block, or in block 0 when no line is left.
        ASSERT_EQ(caret.blockNumber(), std::max(expected.Count() - 1, 0));
    }
}

TEST(Terminal, APaneWithItsOwnPutCharGetsEveryCharacter) {
    struct TUpper : TTerminal {
        // AddText passes each character through the virtual PutChar, so the override sees all of
        // them; \r and \n come through toupper unchanged and still break the line.
        void PutChar(char aChar, TStringList& aLines) override {
            TTerminal::PutChar(static_cast<char>(std::toupper(static_cast<unsigned char>(aChar))),
                               aLines);
        }
    } pane;
    pane.AddText("ab\r\ncd");
    Settle(pane);
    EXPECT_EQ(LinesOf(pane), (std::vector<std::string>{"AB", "CD"}));
}

// MaxLines 0 trims everything in the update, the line just added included.
TEST(Terminal, MaxLinesZeroRemovesEveryLine) {
    TTerminal pane;
    pane.AddLine("a");
    Settle(pane);
    pane.SetMaxLines(0);
    pane.AddLine("b");
    Settle(pane);
    EXPECT_TRUE(LinesOf(pane).empty());
}

TEST(Terminal, ACharacterBeyondTheEndOfTheLastLinePadsWithBlanks) {
    // Emptying the pane (a "Clear" button) keeps the writer's column.
    TTerminal pane;
    pane.AddText("abc");
    Settle(pane);
    // clear() empties the document but leaves Col at 3, so the next character goes to column 3 of
    // a new line after three blanks: "   x", column 4.
    pane.clear();
    pane.AddText("x");
    Settle(pane);
    EXPECT_EQ(LinesOf(pane), std::vector<std::string>{"   x"});
    EXPECT_EQ(pane.Col(), 4);
}

// The list is the caller's own: "ab\nc" gives "ab" and "  c" because the \n keeps column 2, and
// MaxLines 1 trims the list to its last line while the pane shows nothing.
TEST(Terminal, PutCharAndTrimLinesWorkOnAnyList) {
    TTerminal pane;
    TStringList l;
    for (char c : std::string("ab\nc"))
        pane.PutChar(c, l);
    ASSERT_EQ(l.Count(), 2);
    EXPECT_EQ(l[0], "ab");
    EXPECT_EQ(l[1], "  c");
    pane.SetMaxLines(1);
    pane.TrimLines(l);
    ASSERT_EQ(l.Count(), 1);
    EXPECT_EQ(l[0], "  c");
    EXPECT_TRUE(LinesOf(pane).empty()); // the pane itself is untouched
}

// The static forms take a pane pointer; with none they must return without effect and without
// crashing.
TEST(Terminal, AnUnsetReferenceDoesNothing) {
    TTerminal::AddLine(nullptr, "x");
    TTerminal::AddText(nullptr, "x");
}

// Eight writers queue 500 lines each while the main thread sleeps on the condition variable; if
// AddLine waited for the main thread, they could not all finish within WaitMs.
TEST(Terminal, WritersNeverWaitForTheMainThread) {
    TTerminal pane;
    constexpr int Threads = 8, PerThread = 500;
    std::mutex m;
    std::condition_variable cv;
    int finished = 0;
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i)
                pane.AddLine(std::to_string(t) + ":" + std::to_string(i));
            std::lock_guard<std::mutex> guard(m);
            ++finished;
            cv.notify_all();
        });
    // The main thread handles no event while the writers run.
    bool allDone;
    {
        std::unique_lock<std::mutex> lock(m);
        allDone = cv.wait_for(lock, std::chrono::milliseconds(WaitMs),
                              [&] { return finished == Threads; });
    }
    // Writers that did block are released by handling events, so the joins below cannot hang; the
    // test still fails through allDone.
    if (!allDone)
        ProcessMessagesUntil(
            [&] {
                std::lock_guard<std::mutex> guard(m);
                return finished == Threads;
            },
            WaitMs);
    for (auto& w : writers)
        w.join();
    EXPECT_TRUE(allDone);
    // No event has been handled yet, so no update can have run.
    EXPECT_EQ(pane.UpdateCount(), 0);
    // Everything queued goes in with the first update (one more may follow, finding nothing;
    // whether it has run yet is open, so no further update is waited for).
    ASSERT_TRUE(ProcessMessagesUntil([&] { return LinesOf(pane).size() == 100; }, WaitMs));
    // The first update took all 4000 lines and trimmed them to the default 100; a second may have
    // run and found nothing, hence at most 2.
    EXPECT_LE(pane.UpdateCount(), 2);
    EXPECT_EQ(LinesOf(pane).size(), 100u);
}

TEST(Terminal, TheFeederEndsWhenThePaneIsDestroyedWithAnUpdatePending) {
    // Feeders of earlier tests may still be ending; starting from zero makes the final count this
    // test's own.
    ASSERT_TRUE(ProcessMessagesUntil([] { return TTerminalThread::RunningCount() == 0; }, WaitMs));
    for (int i = 0; i < 20; ++i) {
        auto pane = std::make_unique<TTerminal>();
        std::thread writer([&] {
            for (int j = 0; j < 200; ++j)
                pane->AddLine("x");
        });
        // The writer is joined before the reset, so 200 lines are queued and no update has run
        // when the pane is destroyed.
        writer.join();
        // No event was handled: the feeder is waiting for its update, which is dropped.
        pane.reset();
    }
    // The feeders of all 20 destroyed panes must have ended.
    EXPECT_TRUE(ProcessMessagesUntil([] { return TTerminalThread::RunningCount() == 0; }, WaitMs));
}

TEST(Terminal, TextGivenOnceDestructionHasBegunIsDropped) {
    ASSERT_TRUE(ProcessMessagesUntil([] { return TTerminalThread::RunningCount() == 0; }, WaitMs));
    TComponentPtr<TTerminal> pane(new TTerminal);
    pane->AddLine("kept");
    Settle(*pane);
    // After BeforeDestruction the pane still exists, but the calls that follow must not reach it.
    pane->BeforeDestruction();
    pane->AddLine("late");
    pane->AddText("late");
    EXPECT_TRUE(ProcessMessagesUntil([] { return TTerminalThread::RunningCount() == 0; }, WaitMs));
    // One more round of events runs anything still posted, so a late line that got through would
    // show in the check below.
    QCoreApplication::processEvents();
    EXPECT_EQ(LinesOf(*pane), std::vector<std::string>{"kept"});
}

TEST(Terminal, FeedersAreJoinedOnceTheirPanesAreGone) {
    auto pane = std::make_unique<TTerminal>();
    pane->AddLine("x");
    // A pane that exists keeps its feeder.
    EXPECT_FALSE(TTerminalThread::WaitForAll(50));
    EXPECT_GE(TTerminalThread::RunningCount(), 1);
    pane.reset();
    EXPECT_TRUE(TTerminalThread::WaitForAll(WaitMs));
    EXPECT_EQ(TTerminalThread::RunningCount(), 0);
    // The shutdown wait of the application object covers the feeders.
    pane = std::make_unique<TTerminal>();
    // The application's wait for worker threads behaves the same, since it includes the feeders.
    EXPECT_FALSE(WaitForWorkerThreads(50));
    pane.reset();
    EXPECT_TRUE(WaitForWorkerThreads(WaitMs));
}

TEST(TerminalDeathTest, MainThreadOnlyMembersCheckTheirThread) {
    // The threadsafe style re-runs the test binary for each death check, which suits statements
    // that start a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        const char* Name;
        std::function<void(TTerminal&)> Call;
    } cases[] = {
        {"TTerminal::MaxLines", [](TTerminal& t) { (void)t.MaxLines(); }},
        {"TTerminal::SetMaxLines", [](TTerminal& t) { t.SetMaxLines(5); }},
        {"TTerminal::Col", [](TTerminal& t) { (void)t.Col(); }},
        {"TTerminal::Lines", [](TTerminal& t) { (void)t.Lines(); }},
        {"TTerminal::UpdateCount", [](TTerminal& t) { (void)t.UpdateCount(); }},
        {"TTerminal::PutChar",
         [](TTerminal& t) {
             TStringList l;
             t.PutChar('a', l);
         }},
        {"TTerminal::TrimLines",
         [](TTerminal& t) {
             TStringList l;
             t.TrimLines(l);
         }},
    };
    TTerminal pane;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // In debug builds each call from a worker must abort with "<name>: main thread only"; in
        // other builds EXPECT_DEBUG_DEATH only runs the statement.
        EXPECT_DEBUG_DEATH(
            {
                std::thread worker([&] { c.Call(pane); });
                worker.join();
            },
            std::string(c.Name) + ": main thread only");
    }
    // AddLine and AddText are for any thread.
    std::thread writer([&] {
        pane.AddLine("any");
        pane.AddText("thread");
    });
    writer.join();
    // Both calls, made off the main thread, land in one update: the whole line first, then the
    // text on a fresh line after it.
    Settle(pane);
    EXPECT_EQ(LinesOf(pane), (std::vector<std::string>{"any", "thread"}));
}
