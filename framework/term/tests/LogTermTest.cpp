/*
 * Tests that a file logger, while writing each entry to its file, can also feed a terminal pane,
 * as whole lines or character by character. They check the pane's lines, the file's bytes, what
 * happens when the file cannot be opened or written, and what happens when the pane or the logger
 * goes first. The last suite destroys panes while eight threads keep logging, then waits until
 * every feeder thread in the process has ended. A small folder helper and byte-exact file reads
 * support the assertions.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QWidget>

#include <gtest/gtest.h>

#include "framework/term/LogTerm.h"
#include "framework/term/tests/PaneSupport.h"
#include "platform/gui/Application.h"

namespace {

using panetest::LinesOf;
using panetest::Settle;
using panetest::WaitMs;

// A fresh folder for one test's files, removed with its files afterwards.
class TTempDir {
public:
    // mkdtemp replaces the XXXXXX in place; if it fails, FPath stays empty and the destructor
    // removes nothing.
    TTempDir() {
        std::string tmpl = testing::TempDir() + "logterm.XXXXXX";
        char* p = ::mkdtemp(tmpl.data());
        if (p)
            FPath = p;
    }
    ~TTempDir() {
        if (!FPath.empty())
            std::system(("rm -rf '" + FPath + "'").c_str());
    }
    std::string File(const std::string& aName) const { return FPath + "/" + aName; }

private:
    std::string FPath;
};

// Read in binary mode, so "\r\n" written by lfAutoCR comes back unchanged for the byte-exact
// comparisons.
std::string ReadFile(const std::string& aPath) {
    std::ifstream f(aPath, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// With auto-open, the file is opened by the first Log, which is why a bad path only fails there.
TComponentPtr<TFileTermLogger> MakeLogger(const std::string& aLogFile, TLogFormatFlags aFlags) {
    TComponentPtr<TFileTermLogger> logger(new TFileTermLogger(nullptr));
    logger->SetAutoOpen(true);
    logger->SetLogFlags(aFlags);
    logger->SetMaxLineLength(0);
    logger->SetLogFile(aLogFile);
    return logger;
}

// Searching again from p + 1 counts overlapping matches: "aa" is found twice in "aaa".
size_t CountOf(const std::string& aText, const std::string& aWhat) {
    size_t n = 0;
    for (size_t p = aText.find(aWhat); p != std::string::npos; p = aText.find(aWhat, p + 1))
        ++n;
    return n;
}

} // namespace

TEST(FileTermLogger, StartsWithoutTerminalFeedingLines) {
    TFileTermLogger logger(nullptr);
    EXPECT_EQ(logger.Terminal(), nullptr);
    EXPECT_FALSE(logger.TermChar());
}

TEST(FileTermLogger, WithoutTerminalWritesOnlyItsFile) {
    TTempDir dir;
    auto logger = MakeLogger(dir.File("a.log"), TLogFormatFlags(lfInsertChannel));
    logger->Log("A", 7, "ab");
    logger->Log("A", 8, "c");
    // lfInsertChannel puts the channel, as two digits and ") ", before each text; without lfAutoCR
    // the file gets no line break between entries.
    EXPECT_EQ(ReadFile(dir.File("a.log")), "07) ab08) c");
}

TEST(FileTermLogger, WithoutCharactersEachFormattedTextIsOneLineOfThePane) {
    TTempDir dir;
    TTerminal pane;
    auto logger = MakeLogger(dir.File("a.log"), TLogFormatFlags(lfInsertChannel));
    logger->SetTerminal(&pane);
    logger->Log("A", 7, "ab");
    logger->Log("A", 8, "c");
    Settle(pane);
    // Even though the file holds no break, each Log becomes a line of its own in the pane.
    EXPECT_EQ(LinesOf(pane), (std::vector<std::string>{"07) ab", "08) c"}));
    EXPECT_EQ(ReadFile(dir.File("a.log")), "07) ab08) c");
}

// The client's two loggers: the traffic log feeds characters by TermChar, the application
// log by lfAutoCR; both show exactly the log text format.
struct TCharCase {
    const char* Name;
    TLogFormatFlags Flags;
    bool TermChar;
    std::vector<std::pair<std::string, std::string>> Entries; // log name, text; channel 73/81
    std::vector<std::string> Lines;
};

// Gives gtest the case's name for its failure messages.
void PrintTo(const TCharCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class FileTermLoggerChars : public testing::TestWithParam<TCharCase> {};

TEST_P(FileTermLoggerChars, ThePaneShowsTheLogTextFormat) {
    const TCharCase& c = GetParam();
    TTerminal pane;
    auto logger = MakeLogger("NUL", c.Flags);
    logger->SetTermChar(c.TermChar);
    logger->SetTerminal(&pane);
    uint8_t channel = 73;
    for (const auto& [name, text] : c.Entries) {
        logger->Log(name, channel, text);
        // Only the third entry, "H", is logged on channel 81, so the channel change is what starts
        // its line: "POST" and " /x" share a line after the leading empty one.
        if (text == " /x")
            channel = 81;
    }
    Settle(pane);
    EXPECT_EQ(LinesOf(pane), c.Lines);
}

INSTANTIATE_TEST_SUITE_P(
    , FileTermLoggerChars,
    testing::Values(TCharCase{"TrafficLog",
                              lfDivideNames | lfDivideChannels | TLogFormatFlags(lfDivideStream),
                              true,
                              {{"N", "POST"}, {"N", " /x"}, {"N", "H"}},
                              {"", "POST /x", "H"}},
                    TCharCase{"AutoCR",
                              TLogFormatFlags(lfAutoCR),
                              false,
                              {{"", "Hi"}, {"", "OK"}},
                              {"Hi", "OK", ""}}),
    [](const testing::TestParamInfo<TCharCase>& aInfo) { return std::string(aInfo.param.Name); });

TEST(FileTermLogger, ThePanesDestructionClearsTheReferenceAndTheFileGoesOn) {
    TTempDir dir;
    auto logger = MakeLogger(dir.File("a.log"), TLogFormatFlags(lfAutoCR));
    auto pane = std::make_unique<TTerminal>();
    logger->SetTerminal(pane.get());
    logger->Log("", 1, "one");
    // Destroying the pane clears the logger's reference, and the second Log reaches the file
    // alone: "one\r\ntwo\r\n".
    pane.reset();
    EXPECT_EQ(logger->Terminal(), nullptr);
    logger->Log("", 1, "two");
    EXPECT_EQ(ReadFile(dir.File("a.log")), "one\r\ntwo\r\n");
}

TEST(FileTermLogger, ALoggerFreedBeforeItsPaneLeavesThePaneWhole) {
    TTerminal pane;
    {
        auto logger = MakeLogger("NUL", TLogFormatFlags(lfAutoCR));
        logger->SetTerminal(&pane);
        logger->Log("", 1, "x");
        Settle(pane);
    }
    pane.AddLine("after");
    Settle(pane);
    // The cursor stood on the empty line after "x", so the whole line "after" follows that empty
    // line instead of replacing it.
    EXPECT_EQ(LinesOf(pane), (std::vector<std::string>{"x", "", "after"}));
}

TEST(FileTermLogger, AnotherTerminalReplacesTheFirst) {
    TTerminal first, second;
    auto logger = MakeLogger("NUL", TLogFormatFlags(lfAutoCR));
    logger->SetTerminal(&first);
    logger->SetTerminal(&second);
    logger->Log("", 1, "x");
    Settle(second);
    // An empty AddText queues nothing but wakes the first pane's feeder, so settling it shows that
    // the logger sent nothing there.
    first.AddText("");
    Settle(first);
    EXPECT_TRUE(LinesOf(first).empty());
    EXPECT_EQ(LinesOf(second), (std::vector<std::string>{"x", ""}));
}

TEST(FileTermLogger, AFileThatCannotBeOpenedShowsNothing) {
    TTempDir dir;
    TTerminal pane;
    auto logger = MakeLogger(dir.File("missing/a.log"), TLogFormatFlags(lfAutoCR));
    logger->SetTerminal(&pane);
    // The failed create throws before any text reaches the pane, so the pane stays empty.
    EXPECT_THROW(logger->Log("", 1, "lost"), EFCreateError);
    pane.AddText("");
    Settle(pane);
    EXPECT_TRUE(LinesOf(pane).empty());
}

TEST(FileTermLogger, AFailedWriteHasShownTheTextAlready) {
    // Every write to /dev/full fails with "no space left"; systems without it skip the test.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    TTerminal pane;
    auto logger = MakeLogger("/dev/full", TLogFormatFlags(lfAutoCR));
    logger->SetTerminal(&pane);
    // The write fails only after the pane was given the text, so the pane shows it while Log
    // throws.
    EXPECT_THROW(logger->Log("", 1, "shown"), EWriteError);
    Settle(pane);
    EXPECT_EQ(LinesOf(pane), (std::vector<std::string>{"shown", ""}));
}

// Windows with panes destroyed while many threads log to them: no crash, no deadlock, the
// references are cleared, the files get every entry and the feeders end.
namespace {
enum class TDestroyBy { QtParent, ComponentOwner };
void PrintTo(TDestroyBy aBy, std::ostream* aOut) {
    *aOut << (aBy == TDestroyBy::QtParent ? "QtParent" : "ComponentOwner");
}
} // namespace

class PaneDestroyedMidStream : public testing::TestWithParam<TDestroyBy> {};

TEST_P(PaneDestroyedMidStream, NeitherCrashesNorDeadlocks) {
    TTempDir dir;
    // Feeders of panes that earlier tests destroyed may still be on their way out.
    ASSERT_TRUE(ProcessMessagesUntil([] { return TTerminalThread::RunningCount() == 0; }, WaitMs));

    auto window = std::make_unique<QWidget>();
    TComponentPtr<TComponent> owner(new TComponent(nullptr));
    const bool byOwner = GetParam() == TDestroyBy::ComponentOwner;
    std::vector<TTerminal*> panes;
    // The panes are freed either through their Qt parent window or through their component owner,
    // as the parameter chooses.
    for (int i = 0; i < 3; ++i)
        panes.push_back(byOwner ? new TTerminal(nullptr, owner.get())
                                : new TTerminal(window.get()));

    auto appLog = MakeLogger(dir.File("app.log"),
                             lfDivideNames | lfDivideChannels | lfDivideStream | lfAutoCR);
    auto traffic =
        MakeLogger("NUL", lfDivideNames | lfDivideChannels | TLogFormatFlags(lfDivideStream));
    traffic->SetTermChar(true);
    // No format flags: each entry is one whole line in its pane.
    auto lines = MakeLogger("NUL", TLogFormatFlags::FromByte(0));
    appLog->SetTerminal(panes[0]);
    traffic->SetTerminal(panes[1]);
    lines->SetTerminal(panes[2]);

    constexpr int Writers = 8;
    std::atomic<bool> stop{false};
    // Counts full rounds; each round writes exactly one "entry" to app.log.
    std::atomic<long> logged{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < Writers; ++t)
        writers.emplace_back([&, t] {
            const std::string name = "T" + std::to_string(t);
            while (!stop.load()) {
                appLog->Log(name, 1, "entry");
                traffic->Log(name, 73, "POST /x");
                lines->Log(name, 2, "line");
                ++logged;
            }
        });

    // Waits until every pane shows text, so destruction happens while all three are being fed.
    bool shown = ProcessMessagesUntil(
        [&] {
            for (TTerminal* p : panes)
                if (LinesOf(*p).empty())
                    return false;
            return true;
        },
        WaitMs);
    EXPECT_TRUE(shown);

    // Frees all three panes while the writers are still logging.
    if (byOwner)
        owner.reset();
    else
        window.reset();
    EXPECT_EQ(appLog->Terminal(), nullptr);
    EXPECT_EQ(traffic->Terminal(), nullptr);
    EXPECT_EQ(lines->Terminal(), nullptr);

    // Logging goes on into the files only, with the main thread handling events.
    const long atDestruction = logged.load();
    // A thousand more rounds after the panes are gone show that the writers are not stuck.
    EXPECT_TRUE(ProcessMessagesUntil([&] { return logged.load() > atDestruction + 1000; }, WaitMs));
    stop = true;
    for (auto& w : writers)
        w.join();

    // The file must have lost no entry, before or after the panes went.
    EXPECT_EQ(CountOf(ReadFile(dir.File("app.log")), "entry"), static_cast<size_t>(logged.load()));
    // Each feeder ends on its own once its pane has stopped it.
    EXPECT_TRUE(ProcessMessagesUntil([] { return TTerminalThread::RunningCount() == 0; }, WaitMs));
}

INSTANTIATE_TEST_SUITE_P(, PaneDestroyedMidStream,
                         testing::Values(TDestroyBy::QtParent, TDestroyBy::ComponentOwner),
                         [](const testing::TestParamInfo<TDestroyBy>& aInfo) {
                             return aInfo.param == TDestroyBy::QtParent ? "ByQtParent"
                                                                        : "ByComponentOwner";
                         });
