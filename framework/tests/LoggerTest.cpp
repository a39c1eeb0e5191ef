/*
 * Checks the logger classes. TStreamLogger turns each Log(name, channel, text) call into one
 * formatted write, which may hold a division line, name and channel prefixes, a time stamp, a hex
 * or text body and line breaks at MaxLineLength, and it does this under a lock that its setters
 * also take. TFileLogger writes to a named file, opening and closing it around each entry when
 * AutoOpen is set. TLogConnection lets its OnFormatLog handler rewrite a text and then passes it
 * to the attached logger. The helpers provide a memory-stream logger that records each write, a
 * fixed clock, a lock probe, a count of open descriptors and a temporary directory per test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "framework/Logger.h"
#include "platform/core/DateTime.h"

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

// A stream logger on a memory stream that records every text handed to WriteText.
class TMemLogger : public TStreamLogger {
public:
    // The memory stream is a member, so it exists before the constructor body hands its address to
    // SetStream.
    explicit TMemLogger(TComponent* aOwner = nullptr) : TStreamLogger(aOwner) { SetStream(&FMem); }
    // One element per WriteText call; OneWritePerEntry relies on each entry producing exactly one.
    Strings Writes;
    const std::string& Output() const { return FMem.DataString(); }
    // The bytes written since the last call.
    std::string Take() {
        std::string s = FMem.DataString().substr(FTaken);
        FTaken = FMem.DataString().size();
        return s;
    }

protected:
    void InternalClose() override {}
    // Records the text first, then forwards it so the formatted bytes still reach the memory
    // stream.
    void WriteText(const std::string& S) override {
        Writes.push_back(S);
        TStreamLogger::WriteText(S);
    }

private:
    TMemoryStream FMem;
    size_t FTaken = 0;
};

// A file logger that also records what it writes, as a terminal logger would show it.
class TRecordingFileLogger : public TFileLogger {
public:
    using TFileLogger::TFileLogger;
    Strings Writes;

protected:
    void WriteText(const std::string& S) override {
        Writes.push_back(S);
        TFileLogger::WriteText(S);
    }
};

// Its open and close do nothing, which leaves only the logging path of TLogConnection under test.
class TProbeLogConnection : public TLogConnection {
public:
    using TLogConnection::TLogConnection;

protected:
    void InternalOpen() override {}
    void InternalClose() override {}
};

// The lambdas hold log by reference, so it must outlive every event the connection raises.
void RecordEvents(TConnection& c, Strings& log) {
    c.BeforeOpen = [&log](TConnection*) { log.push_back("BeforeOpen"); };
    c.AfterOpen = [&log](TConnection*) { log.push_back("AfterOpen"); };
    c.BeforeClose = [&log](TConnection*) { log.push_back("BeforeClose"); };
    c.AfterClose = [&log](TConnection*) { log.push_back("AfterClose"); };
}

TDateTime FixedNow() {
    // Stamp below is the text expected for this time; it is 19 characters long, so a stamp prefix
    // with its ')' takes 20 columns.
    return EncodeDate(2024, 5, 6) + EncodeTime(7, 8, 9, 0);
}
const std::string Stamp = "2024-05-06 07:08:09";

// Installs FixedNow as the time source for its scope and restores the default source on exit, so
// stamped output is predictable and other tests see the real clock.
struct FixedClock {
    FixedClock() { SetNowFunction(FixedNow); }
    ~FixedClock() { SetNowFunction(nullptr); }
};

// Another thread can take the logger's lock. A lock left held would block that thread for
// good, and it uses the logger: the run ends there rather than hanging.
void ExpectLockIsFree(TStreamLogger& aLogger) {
    // Col() waits for the logger's lock, and the probe thread signals only after it has the lock.
    // If the signal never comes the thread cannot be joined, so abort ends the run instead of
    // leaving it blocked.
    std::promise<void> taken;
    std::future<void> done = taken.get_future();
    std::thread probe([&] {
        (void)aLogger.Col();
        taken.set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the logger's lock is still held";
        std::abort();
    }
    probe.join();
}

// Binary mode keeps CR LF bytes exactly as written.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

// Open descriptors of this process that refer to aPath.
int OpenHandles(const fs::path& aPath) {
    // Each entry of /proc/self/fd links to an open file, so counting the links equal to the
    // canonical path gives the descriptors open on it. Errors are ignored, which gives 0 where
    // /proc is not there.
    int n = 0;
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(aPath, ec);
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        if (fs::read_symlink(e.path(), ec2) == target)
            ++n;
    }
    return n;
}

class FileLoggerTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the counter make each test's directory unique, so parallel runs and
        // repeated tests never share files.
        static std::atomic<int> counter{0};
        Dir = fs::temp_directory_path() /
              ("kavu_logger_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(Dir);
    }
    void TearDown() override {
        // The error_code form keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }
    std::string Path(const std::string& aName) const { return (Dir / aName).string(); }
    fs::path Dir;
};

// ---------------------------------------------------------------------------
// The log text format

struct Entry {
    std::string Name;
    uint8_t Channel;
    std::string Text;
    // The bytes this one Log call must add, compared with what Take returns.
    std::string Expected;
    int Col; // FCol afterwards; -1: not checked
};

struct FormatCase {
    const char* Title;
    TLogFormatFlags Flags;
    int MaxLineLength;
    std::vector<Entry> Entries;
};

// Each case gets a fresh logger, so its first entry always meets an empty LastName and channel 0.
// After each entry is checked alone, the whole output must equal the concatenation, so no bytes
// went missing or were added between entries.
void RunFormatCases(const std::vector<FormatCase>& aCases) {
    for (const auto& fc : aCases) {
        SCOPED_TRACE(fc.Title);
        TComponentPtr<TMemLogger> lg(new TMemLogger(nullptr));
        lg->SetLogFlags(fc.Flags);
        lg->SetMaxLineLength(fc.MaxLineLength);
        lg->Open();
        std::string all;
        for (const auto& e : fc.Entries) {
            lg->Log(e.Name, e.Channel, e.Text);
            EXPECT_EQ(lg->Take(), e.Expected) << "entry \"" << e.Text << "\"";
            if (e.Col >= 0) {
                EXPECT_EQ(lg->Col(), e.Col) << "entry \"" << e.Text << "\"";
            }
            all += e.Expected;
        }
        EXPECT_EQ(lg->Output(), all);
    }
}

TEST(StreamLogger, ConstructorDefaults) {
    TComponentPtr<TMemLogger> lg(new TMemLogger(nullptr));
    // 0x2F is bits 0, 1, 2, 3 and 5, which by the bit order checked in the next test are the five
    // flags listed.
    EXPECT_EQ(lg->LogFlags().Bits(), 0x2F);
    EXPECT_EQ(lg->LogFlags(), (TLogFormatFlags{lfInsertName, lfInsertChannel, lfDivideNames,
                                               lfDivideChannels, lfHexadecimal}));
    EXPECT_EQ(lg->MaxLineLength(), 80);
    EXPECT_FALSE(lg->AutoOpen());
    EXPECT_FALSE(lg->Active());
    EXPECT_EQ(lg->Col(), 0);
    EXPECT_EQ(lg->LastName(), "");
    EXPECT_EQ(lg->LastChannel(), 0);
}

TEST(LogFormatFlags, OneByteWithTheFlagBits) {
    static_assert(sizeof(TLogFormatFlags) == 1);
    // The n-th flag here is bit n, so the whole set fits in the one byte that Bits and FromByte
    // convert.
    const TLogFormatFlag all[] = {lfInsertName,   lfInsertChannel, lfDivideNames, lfDivideChannels,
                                  lfDivideStream, lfHexadecimal,   lfStamp,       lfAutoCR};
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(TLogFormatFlags(all[n]).Bits(), 1u << n);
    TLogFormatFlags f = lfStamp | lfAutoCR;
    EXPECT_EQ(f.Bits(), 0xC0);
    f.Exclude(lfStamp);
    f.Include(lfInsertName);
    // 0xC0 less lfStamp (0x40) plus lfInsertName (0x01) is 0x81.
    EXPECT_EQ(f, TLogFormatFlags::FromByte(0x81));
    EXPECT_TRUE(f.Contains(lfAutoCR));
    EXPECT_FALSE(f.Contains(lfStamp));
}

TEST(StreamLogger, WorkedExamples) {
    FixedClock clock;
    const TLogFormatFlags appLog = {lfDivideNames, lfDivideChannels, lfDivideStream, lfStamp,
                                    lfAutoCR};
    const TLogFormatFlags trafficLog = {lfDivideNames, lfDivideChannels, lfDivideStream};
    // Traced for example 1: the first entry differs from LastName and LastChannel, so it starts
    // with CR LF, then "A-", the channel as two hex digits and ')', then each byte as two digits
    // and a blank, 5 + 6 = column 11. "!" continues the line to 14, while a new name or channel
    // divides. In example 5, 5 + 5 × 3 reaches 20 after "65 ", so the line breaks and the prefixes
    // repeat. In example 7 lfAutoCR ends each entry with CR LF, so Col is 0 after each one.
    RunFormatCases({
        {"examples 1-4: constructor settings",
         TStreamLogger::DefaultLogFlags,
         80,
         {{"A", 1, "Hi", "\r\nA-01)48 69 ", 11},
          {"A", 1, "!", "21 ", 14},
          {"B", 1, "x", "\r\nB-01)78 ", -1},
          {"B", 2, "y", "\r\nB-02)79 ", -1}}},
        {"example 5: MaxLineLength 20",
         TStreamLogger::DefaultLogFlags,
         20,
         {{"A", 1, "abcdefg", "\r\nA-01)61 62 63 64 65 \r\nA-01)66 67 ", 11}}},
        {"example 6: channel marks only",
         lfInsertChannel,
         80,
         {{"A", 7, "ab", "07) ab", 6}, {"A", 8, "c", "08) c", 11}}},
        {"example 7: application log",
         appLog,
         0,
         {{"", 1, "Hi", "\r\n" + Stamp + ")Hi\r\n", 0},
          {"", 1, "OK", Stamp + ")OK\r\n", 0},
          {"", 3, "E", "\r\n" + Stamp + ")E\r\n", 0}}},
        {"example 8: traffic log",
         trafficLog,
         0,
         {{"N", 73, "POST", "\r\nPOST", 4},
          {"N", 73, " /x", " /x", 7},
          {"N", 81, "H", "\r\nH", 1}}},
    });
}

TEST(StreamLogger, EdgeCasesOfTheFormat) {
    FixedClock clock;
    // Traced: the CR LF inside "a\r\nb" does not reset the column, so "01) " plus four bytes gives
    // 8. With the stamp, 20 prefix columns plus "abc" reach 23, the line breaks, and the new line
    // gets its own stamp, so "d" ends at 21. Without division flags a new name repeats the
    // prefixes inside the line, and a new channel repeats only the channel mark.
    RunFormatCases({
        {"empty text writes nothing but takes name and channel",
         TStreamLogger::DefaultLogFlags,
         80,
         {{"A", 1, "", "", 0}, {"A", 1, "x", "A-01)78 ", 8}}},
        {"empty text with lfAutoCR writes CR LF",
         lfAutoCR,
         80,
         {{"A", 1, "", "\r\n", 0}, {"A", 1, "x", "x\r\n", 0}}},
        {"CR LF inside a text is copied and counted",
         lfInsertChannel,
         0,
         {{"A", 1, "a\r\nb", "01) a\r\nb", 8}, {"A", 1, "c", "c", 9}}},
        {"control characters in hexadecimal",
         lfHexadecimal,
         0,
         {{"A", 1, std::string("\r\n\0\xff", 4), "0D 0A 00 FF ", 12}}},
        {"MaxLineLength 0 never breaks",
         {},
         0,
         {{"A", 1, std::string(300, 'x'), std::string(300, 'x'), 300}}},
        {"MaxLineLength 1 breaks after each character",
         {},
         1,
         {{"A", 1, "abc", "a\r\nb\r\nc\r\n", 0}}},
        {"negative MaxLineLength breaks like 1", {}, -3, {{"A", 1, "abc", "a\r\nb\r\nc\r\n", 0}}},
        {"stamp on every new line, also after a break",
         lfStamp,
         23,
         {{"", 0, "abcd", Stamp + ")abc\r\n" + Stamp + ")d", 21}}},
        {"name change without division repeats the prefixes in the line",
         lfInsertName | lfInsertChannel,
         0,
         {{"A", 1, "x", "A-01) x", 7}, {"B", 1, "y", "B-01) y", 14}, {"B", 2, "z", "02) z", 19}}},
    });
}

// The limit reached by the last character of a text: the line is ended at once, so a
// following entry can never continue on it; lfAutoCR ends it with its single CR LF.
TEST(StreamLogger, LineFilledByTheLastCharacterIsEndedAtOnce) {
    // "Hi" fills 11 = 5 + 6, so the line ends there and the next entry, with no division, begins a
    // fresh line with prefixes. In the last case "ab" fills 2 columns, and the channel change then
    // writes its own CR LF, which leaves an empty line.
    RunFormatCases({
        {"text mode", {}, 4, {{"A", 1, "abcd", "abcd\r\n", 0}, {"A", 1, "ef", "ef", 2}}},
        {"with lfAutoCR: one CR LF", lfAutoCR, 4, {{"A", 1, "abcd", "abcd\r\n", 0}}},
        {"prefixes repeat on the next entry",
         TStreamLogger::DefaultLogFlags,
         11,
         {{"A", 1, "Hi", "\r\nA-01)48 69 \r\n", 0}, {"A", 1, "!", "A-01)21 ", 8}}},
        {"a dividing entry after it shows an empty line",
         lfDivideChannels,
         2,
         {{"A", 0, "ab", "ab\r\n", 0}, {"A", 1, "c", "\r\nc", 1}}},
    });
}

TEST(StreamLogger, InactiveWithoutAutoOpenIgnoresEntries) {
    TComponentPtr<TMemLogger> lg(new TMemLogger(nullptr));
    Strings events;
    RecordEvents(*lg, events);
    // Without Open or AutoOpen nothing happens at all: no events, no write, and Col, LastName and
    // LastChannel keep their start values.
    lg->Log("A", 1, "Hi");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(lg->Writes.empty());
    EXPECT_EQ(lg->Col(), 0);
    EXPECT_EQ(lg->LastName(), "");
    EXPECT_EQ(lg->LastChannel(), 0);
}

TEST(StreamLogger, AcceptChannelCanRefuseAnEntry) {
    for (bool autoOpen : {false, true}) {
        SCOPED_TRACE(autoOpen ? "AutoOpen" : "open");
        TComponentPtr<TMemLogger> lg(new TMemLogger(nullptr));
        lg->SetAutoOpen(autoOpen);
        if (!autoOpen)
            lg->Open();
        Strings events;
        RecordEvents(*lg, events);
        std::vector<std::pair<std::string, int>> asked;
        // The handler sees aAccept already true and refuses only channel 2.
        lg->AcceptChannel = [&](TComponent* aSender, const std::string& aName, uint8_t aChannel,
                                bool& aAccept) {
            EXPECT_EQ(aSender, lg.get());
            EXPECT_TRUE(aAccept);
            asked.emplace_back(aName, aChannel);
            aAccept = aChannel != 2;
        };
        lg->Log("A", 2, "no");
        EXPECT_TRUE(lg->Writes.empty());
        EXPECT_TRUE(events.empty());
        // A refused entry leaves no trace, not even an AutoOpen open, and it does not become the
        // last name or channel.
        EXPECT_EQ(lg->Col(), 0);
        EXPECT_EQ(lg->LastName(), "");
        EXPECT_EQ(lg->LastChannel(), 0);
        lg->Log("A", 1, "x");
        // The accepted entry still divides, because the refused one never changed LastChannel from
        // 0.
        EXPECT_EQ(lg->Output(), "\r\nA-01)78 ");
        EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{"A", 2}, {"A", 1}}));
    }
}

TEST(StreamLogger, AutoOpenOnlyWhileInactive) {
    TComponentPtr<TMemLogger> lg(new TMemLogger(nullptr));
    lg->Open();
    try {
        // SetAutoOpen raises EConnectError on an active logger and keeps the old value.
        lg->SetAutoOpen(true);
        FAIL();
    } catch (const EConnectError& e) {
        EXPECT_EQ(e.Message(), "Connection is active");
    }
    EXPECT_FALSE(lg->AutoOpen());
    lg->Close();
    lg->SetAutoOpen(true);
    EXPECT_TRUE(lg->AutoOpen());
}

TEST(StreamLogger, DivideStreamHandler) {
    TComponentPtr<TMemLogger> lg(new TMemLogger(nullptr));
    lg->SetLogFlags(lfDivideStream);
    lg->Open();
    // Divides before "|" and drops it; replaces the text at "#".
    lg->OnDivideStream = [&](TComponent* aSender, const std::string& aName, uint8_t aChannel,
                             std::string& aText, int& I, bool& aDivide) {
        EXPECT_EQ(aSender, lg.get());
        EXPECT_EQ(aName, "N");
        EXPECT_EQ(aChannel, 5);
        if (aText[I - 1] == '|') {
            ++I;
            aDivide = true;
        } else if (aText[I - 1] == '#') {
            aText = "XY";
            I = 1;
        }
    };
    lg->Log("N", 5, "ab|cd");
    EXPECT_EQ(lg->Take(), "ab\r\ncd");
    lg->Log("N", 5, "#ignored");
    EXPECT_EQ(lg->Take(), "XY");
    // Same name and channel, so "XY" continues the line after "cd": column 2 + 2 = 4.
    EXPECT_EQ(lg->Col(), 4);
}

TEST(StreamLogger, FailingDivideHandlerWritesNothing) {
    struct Case {
        const char* Title;
        TOnDivideStream Handler;
    };
    const std::vector<Case> cases = {
        {"handler raises",
         [](TComponent*, const std::string&, uint8_t, std::string&, int& I, bool&) {
             if (I == 2)
                 throw Exception("stop");
         }},
        {"handler moves I past the text",
         [](TComponent*, const std::string&, uint8_t, std::string&, int& I, bool&) {
             if (I == 2)
                 I = 99;
         }},
        {"handler shortens the text",
         [](TComponent*, const std::string&, uint8_t, std::string& aText, int& I, bool&) {
             if (I == 2)
                 aText = "a";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        TComponentPtr<TMemLogger> lg(new TMemLogger(nullptr));
        lg->SetLogFlags(lfDivideStream | lfInsertName);
        lg->SetAutoOpen(true);
        lg->OnDivideStream = c.Handler;
        EXPECT_THROW(lg->Log("A", 1, "abc"), Exception);
        // Nothing is written, the AutoOpen open is closed again, Col and LastName keep their old
        // values, and the lock is released.
        EXPECT_TRUE(lg->Writes.empty());
        EXPECT_FALSE(lg->Active());
        EXPECT_EQ(lg->Col(), 0);
        EXPECT_EQ(lg->LastName(), "");
        ExpectLockIsFree(*lg);
    }
}

// Logging threads read the flags and the line length under the lock while they format, so
// the setters take it too: a setter called during an entry returns only after the entry.
TEST(StreamLogger, SettersWaitForTheEntryInProgress) {
    struct Case {
        const char* Title;
        std::function<void(TStreamLogger&)> Set;
    };
    const std::vector<Case> cases = {
        {"SetLogFlags", [](TStreamLogger& l) { l.SetLogFlags(lfAutoCR); }},
        {"SetMaxLineLength", [](TStreamLogger& l) { l.SetMaxLineLength(3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        TComponentPtr<TMemLogger> lg(new TMemLogger(nullptr));
        lg->SetLogFlags(lfDivideStream);
        lg->SetMaxLineLength(0);
        lg->Open();
        std::promise<void> setterDone;
        std::future<void> done = setterDone.get_future();
        std::thread setter;
        bool doneWhileFormatting = false;
        // At I = 1 the entry holds the lock; the handler starts the setter thread and waits up to
        // 200 ms for it.
        lg->OnDivideStream = [&](TComponent*, const std::string&, uint8_t, std::string&, int& I,
                                 bool&) {
            if (I != 1)
                return;
            // Under the lock: a setter that does not wait for it would finish well within
            // this bound; one that waits cannot finish before the entry ends.
            setter = std::thread([&] {
                c.Set(*lg);
                setterDone.set_value();
            });
            doneWhileFormatting =
                done.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
        };
        lg->Log("A", 1, "abcdef");
        // The setter thread was started inside the handler, so it can be joined only once Log has
        // returned.
        ASSERT_TRUE(setter.joinable());
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        setter.join();
        EXPECT_FALSE(doneWhileFormatting);
        // The entry in progress keeps its old settings: a line length of 3 would have broken
        // "abcdef", and lfAutoCR would have added CR LF.
        EXPECT_EQ(lg->Take(), "abcdef");
    }
}

TEST(StreamLogger, OneWritePerEntry) {
    TComponentPtr<TMemLogger> lg(new TMemLogger(nullptr));
    lg->SetMaxLineLength(8);
    lg->Open();
    // A limit of 8 breaks this text inside the entry, yet the whole formatted result goes out in a
    // single WriteText.
    lg->Log("A", 1, "abcdefghij");
    ASSERT_EQ(lg->Writes.size(), 1u);
    EXPECT_EQ(lg->Writes[0], lg->Output());
}

// ---------------------------------------------------------------------------
// Log files

TEST_F(FileLoggerTest, NewFileIsOwnerOnlyAndExistingFileIsAppended) {
    // A new file is created with mode 0600; an existing file keeps its mode 0644 and is appended
    // to, not truncated.
    const std::string fresh = Path("new.log"), old = Path("old.log");
    WriteFile(old, "old text\r\n");
    ::chmod(old.c_str(), 0644);

    TComponentPtr<TFileLogger> lg(new TFileLogger(nullptr));
    lg->SetLogFlags(lfInsertName | lfDivideNames | lfAutoCR);
    lg->SetAutoOpen(true);
    lg->SetLogFile(fresh);
    EXPECT_FALSE(fs::exists(fresh)); // only named, not opened
    lg->Log("A", 1, "one");
    // "A-" is the name prefix; no channel is written, and lfAutoCR ends the entry.
    EXPECT_EQ(ReadFile(fresh), "\r\nA-one\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    lg->SetLogFile(old);
    lg->Log("A", 1, "two");
    lg->Log("A", 1, "three");
    // "two" has no leading CR LF because LastName "A" survives the change of file, so there is no
    // division.
    EXPECT_EQ(ReadFile(old), "old text\r\nA-two\r\nA-three\r\n");
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileLoggerTest, AutoOpenHoldsNoHandleBetweenEntries) {
    const std::string file = Path("auto.log");
    TComponentPtr<TFileLogger> lg(new TFileLogger(nullptr));
    lg->SetLogFile(file);
    lg->SetAutoOpen(true);
    Strings events;
    RecordEvents(*lg, events);
    lg->AfterOpen = [&](TConnection* c) {
        events.push_back("AfterOpen");
        EXPECT_TRUE(c->Active());
        // The file is open only from AfterOpen on; AutoOpen closes it again after each entry.
        EXPECT_EQ(OpenHandles(file), 1);
    };
    lg->Log("A", 1, "a");
    lg->Log("A", 1, "b");
    EXPECT_EQ(events, (Strings{"BeforeOpen", "AfterOpen", "BeforeClose", "AfterClose", "BeforeOpen",
                               "AfterOpen", "BeforeClose", "AfterClose"}));
    EXPECT_FALSE(lg->Active());
    EXPECT_EQ(OpenHandles(file), 0);
    // The second entry continues the first one's line, because the column and last name survive
    // the close and reopen.
    EXPECT_EQ(ReadFile(file), "\r\nA-01)61 62 ");
}

TEST_F(FileLoggerTest, NulStoresNothingButFormatsEverything) {
    const fs::path cwd = fs::current_path();
    // The relative name "NUL" resolves against the temporary directory, so any file it created
    // would show up there.
    fs::current_path(Dir);
    {
        TComponentPtr<TRecordingFileLogger> lg(new TRecordingFileLogger(nullptr));
        lg->SetLogFlags(lfAutoCR);
        lg->SetLogFile("NUL");
        lg->SetAutoOpen(true);
        lg->Log("", 1, "dropped");
        lg->Open();
        lg->Log("", 1, "also");
        // Both entries were formatted and handed to WriteText, with AutoOpen and after an explicit
        // Open alike.
        EXPECT_EQ(lg->Writes, (Strings{"dropped\r\n", "also\r\n"}));
    }
    // The logger was destroyed at the closing brace, before the directory is checked and the
    // working directory put back.
    EXPECT_TRUE(fs::is_empty(Dir)); // no file named "NUL" or anything else
    fs::current_path(cwd);
}

TEST_F(FileLoggerTest, SetLogFile) {
    const std::string a = Path("a.log"), b = Path("b.log");
    TComponentPtr<TFileLogger> lg(new TFileLogger(nullptr));
    lg->SetLogFlags(lfAutoCR);
    Strings events;
    RecordEvents(*lg, events);

    lg->SetLogFile(a); // inactive: only stores the name
    EXPECT_EQ(lg->LogFile(), a);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(fs::exists(a));

    lg->Open();
    EXPECT_EQ(OpenHandles(a), 1);
    events.clear();
    lg->SetLogFile(a); // the current name: nothing
    EXPECT_TRUE(events.empty());

    lg->SetLogFile(b); // active: close the old file, open the new one
    EXPECT_EQ(events, (Strings{"BeforeClose", "AfterClose", "BeforeOpen", "AfterOpen"}));
    EXPECT_TRUE(lg->Active());
    EXPECT_EQ(OpenHandles(a), 0);
    EXPECT_EQ(OpenHandles(b), 1);
    lg->Log("", 0, "in b");
    // a was open once, but the entry went to b only.
    EXPECT_EQ(ReadFile(a), "");
    EXPECT_EQ(ReadFile(b), "in b\r\n");

    events.clear();
    lg->SetLogFile(""); // empty on an active logger: closed, stays inactive
    EXPECT_EQ(events, (Strings{"BeforeClose", "AfterClose"}));
    EXPECT_FALSE(lg->Active());
    EXPECT_EQ(OpenHandles(b), 0);

    lg->SetLogFile(b);
    lg->Open();
    events.clear();
    lg.reset(); // destroying closes without close events
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(OpenHandles(b), 0);
}

TEST_F(FileLoggerTest, SetLogFileWhileLoadingOnlyStores) {
    const std::string a = Path("a.log");
    TComponentPtr<TFileLogger> lg(new TFileLogger(nullptr));
    lg->BeginLoading();
    // While loading, the file name and Active are only stored; Loaded opens the file.
    lg->SetLogFile(a);
    lg->SetActive(true);
    EXPECT_FALSE(lg->Active());
    EXPECT_FALSE(fs::exists(a));
    lg->Loaded();
    EXPECT_TRUE(lg->Active());
    EXPECT_TRUE(fs::exists(a));
}

TEST_F(FileLoggerTest, FailedOpenLeavesTheLoggerInactiveAndTheNextEntryTriesAgain) {
    struct Case {
        std::string File, Message;
    };
    // A path whose directory is missing gives "Cannot create file", an existing directory gives
    // "Cannot open file", each followed by the system's error text.
    const std::vector<Case> cases = {
        {Path("missing/x.log"),
         "Cannot create file \"" + Path("missing/x.log") + "\". No such file or directory"},
        {Dir.string(), "Cannot open file \"" + Dir.string() + "\". Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        TComponentPtr<TFileLogger> lg(new TFileLogger(nullptr));
        lg->SetLogFile(c.File);
        lg->SetAutoOpen(true);
        try {
            lg->Log("A", 1, "lost");
            FAIL();
        } catch (const EStreamError& e) {
            EXPECT_EQ(e.Message(), c.Message);
        }
        EXPECT_FALSE(lg->Active());
        EXPECT_EQ(lg->Col(), 0);
        EXPECT_EQ(lg->LastName(), "");
        ExpectLockIsFree(*lg);
        // A later entry tries the open again and fails the same way.
        EXPECT_THROW(lg->Log("A", 1, "lost again"), EStreamError);

        const std::string good = Path("good.log");
        fs::remove(good);
        lg->SetLogFile(good);
        lg->Log("A", 1, "ok");
        // The leading CR LF shows that the failed entries never set LastName.
        EXPECT_EQ(ReadFile(good), "\r\nA-01)6F 6B ");
        EXPECT_FALSE(lg->Active());
    }
}

TEST_F(FileLoggerTest, WriteErrorClosesAgainAndReleasesTheLock) {
    // /dev/full accepts the open but fails every write.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    TComponentPtr<TFileLogger> lg(new TFileLogger(nullptr));
    lg->SetLogFile("/dev/full");
    lg->SetAutoOpen(true);
    Strings events;
    RecordEvents(*lg, events);
    try {
        lg->Log("A", 1, "x");
        FAIL();
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.Message(), "Stream write error");
    }
    // The open worked, so the AutoOpen close still runs with its events.
    EXPECT_EQ(events, (Strings{"BeforeOpen", "AfterOpen", "BeforeClose", "AfterClose"}));
    EXPECT_FALSE(lg->Active());
    // 5 prefix columns plus 3 for "78 " make 8, although the bytes were lost.
    EXPECT_EQ(lg->Col(), 8); // the lost text is counted
    ExpectLockIsFree(*lg);
}

TEST_F(FileLoggerTest, ConcurrentEntriesNeverInterleave) {
    // 8 threads × 150 entries make 1200 entries, each carrying a payload of 3000 bytes.
    constexpr int Threads = 8, Entries = 150, Payload = 3000;
    for (bool autoOpen : {true, false}) {
        SCOPED_TRACE(autoOpen ? "AutoOpen" : "kept open");
        const std::string file = Path(autoOpen ? "auto.log" : "open.log");
        TComponentPtr<TFileLogger> lg(new TFileLogger(nullptr));
        lg->SetLogFlags(lfInsertName | lfDivideNames | lfAutoCR);
        // Line length 0 keeps each entry on one line, so every line can be checked whole.
        lg->SetMaxLineLength(0);
        lg->SetLogFile(file);
        if (autoOpen)
            lg->SetAutoOpen(true);
        else
            lg->Open();

        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < Entries; ++k) {
                    try {
                        // Each thread logs under its own name, so entries of different threads in
                        // a row are divided by an empty line.
                        lg->Log("T" + std::to_string(t), 1,
                                std::to_string(t) + ":" + std::to_string(k) + ":" +
                                    std::string(Payload, static_cast<char>('a' + t)));
                    } catch (...) {
                        // Caught here, because an exception leaving a thread function would end
                        // the process.
                        ++failures;
                    }
                }
            });
        for (auto& th : threads)
            th.join();
        lg->Close();
        EXPECT_EQ(failures.load(), 0);

        // Every entry is one whole line "T<t>-<t>:<k>:<payload>"; empty lines are divisions.
        const std::string text = ReadFile(file);
        std::set<std::pair<int, int>> seen;
        size_t pos = 0;
        int bad = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            ASSERT_NE(end, std::string::npos) << "unterminated line at " << pos;
            const std::string line = text.substr(pos, end - pos);
            pos = end + 2;
            if (line.empty())
                continue;
            int t = -1, k = -1;
            char c1 = 0, c2 = 0;
            // Skips "T<t>-"; c1 and c2 take the two colons.
            std::istringstream in(line.substr(line.find('-') + 1));
            in >> t >> c1 >> k >> c2;
            const std::string expected = "T" + std::to_string(t) + "-" + std::to_string(t) + ":" +
                                         std::to_string(k) + ":" +
                                         std::string(Payload, static_cast<char>('a' + t));
            // A line is bad if its thread number is out of range, its text differs in any byte, or
            // its pair (t, k) was seen before.
            if (t < 0 || t >= Threads || line != expected || !seen.insert({t, k}).second)
                ++bad;
        }
        EXPECT_EQ(bad, 0);
        // Exactly 1200 distinct pairs means no entry was lost.
        EXPECT_EQ(seen.size(), static_cast<size_t>(Threads * Entries));
    }
}

// ---------------------------------------------------------------------------
// Logging connections

TEST(LogConnection, FormatsThenLogsUnderItsName) {
    TComponentPtr<TMemLogger> lg(new TMemLogger(nullptr));
    lg->SetLogFlags(lfInsertName | lfDivideNames);
    lg->Open();
    TComponentPtr<TProbeLogConnection> c(new TProbeLogConnection(nullptr));
    c->SetLogName("N");
    c->SetLogger(lg.get());
    // The handler sees the connection as sender and may rewrite the text before the logger gets
    // it.
    c->OnFormatLog = [&](TComponent* aSender, uint8_t aChannel, std::string& aText) {
        EXPECT_EQ(aSender, c.get());
        EXPECT_EQ(aChannel, 7);
        if (aText == "password=secret")
            aText = "password=***";
    };
    c->Log(7, "password=secret");
    // The connection logs under its LogName "N"; with only the name flags set, the text follows
    // "N-" directly.
    EXPECT_EQ(lg->Output(), "\r\nN-password=***");
    EXPECT_EQ(lg->LastChannel(), 7);
}

TEST(LogConnection, WithoutLoggerOnlyFormats) {
    TComponentPtr<TProbeLogConnection> c(new TProbeLogConnection(nullptr));
    int calls = 0;
    c->OnFormatLog = [&](TComponent*, uint8_t, std::string&) { ++calls; };
    c->Log(1, "x");
    EXPECT_EQ(calls, 1);
    TLogger::Log(nullptr, "A", 1, "x"); // an unset reference does nothing
}

TEST(LogConnection, LoggerReferenceClearedWhenTheLoggerGoes) {
    auto* owner = new TComponent(nullptr);
    auto* lg = new TMemLogger(owner);
    TComponentPtr<TProbeLogConnection> c(new TProbeLogConnection(nullptr));
    c->SetLogger(lg);
    EXPECT_EQ(c->Logger(), lg);
    // Freeing the owner frees the logger, and that clears the connection's reference.
    Free(owner);
    EXPECT_EQ(c->Logger(), nullptr);
    c->Log(1, "after"); // must not reach the freed logger

    // Replacing the reference stops notifications from the old logger.
    TComponentPtr<TMemLogger> first(new TMemLogger(nullptr)), second(new TMemLogger(nullptr));
    c->SetLogger(first.get());
    c->SetLogger(second.get());
    // first is freed after it was replaced, and c must keep its reference to second.
    first.reset();
    EXPECT_EQ(c->Logger(), second.get());
}

TEST(LogConnection, LogStreamLogsTheWholeContentAndKeepsThePosition) {
    TComponentPtr<TMemLogger> lg(new TMemLogger(nullptr));
    lg->SetLogFlags({});
    lg->Open();
    TComponentPtr<TProbeLogConnection> c(new TProbeLogConnection(nullptr));
    c->SetLogName("S");
    c->SetLogger(lg.get());

    TMemoryStream body("hello world");
    body.SetPosition(6);
    // LogStream logs from the start whatever the position, here 6, and puts the position back.
    c->LogStream(2, body);
    EXPECT_EQ(lg->Output(), "hello world");
    EXPECT_EQ(body.Position(), 6);

    TMemoryStream empty;
    c->LogStream(3, empty);
    // An empty stream still makes one write, of empty text, and records channel 3.
    EXPECT_EQ(lg->Writes.back(), "");
    EXPECT_EQ(lg->LastChannel(), 3);
    EXPECT_EQ(empty.Position(), 0);
}

} // namespace
