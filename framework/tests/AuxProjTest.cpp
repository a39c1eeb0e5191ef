/*
 * Tests the program's settings start-up and exit, and the in-memory settings file behind them.
 * AuxProjInitialize picks the file name from the program path or from an -I: or /I: switch and
 * loads it into IniFile, and AuxProjFinalize frees it without writing; the fixture's TearDown
 * resets these globals after each test. The TMemIniFile tests cover the load rules under three
 * line ends, case-insensitive lookup, integer and boolean parsing, in-memory writes, saves that
 * replace the whole file while keeping its mode and links, removal of what a killed save left,
 * failed writes, and concurrent reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "framework/AuxProj.h"
#include "framework/CmdLine.h"
#include "platform/core/CommandLine.h"
#include "platform/core/tests/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Writes aText as the whole file content, byte for byte, so a test controls every line end.
void WriteFile(const std::string& aName, const std::string& aText) {
    TFileStream f(aName, fmCreate);
    f.WriteString(aText);
}

// Reads the whole file back exactly as it is on disk.
std::string ReadFile(const std::string& aName) {
    TFileStream f(aName, fmOpenRead);
    return f.ReadRest();
}

// Keeps the permission bits plus setuid, setgid and sticky (07777); a failed stat is reported
// through EXPECT.
unsigned ModeOf(const std::string& aName) {
    struct stat st {};
    EXPECT_EQ(::stat(aName.c_str(), &st), 0);
    return st.st_mode & 07777;
}

std::vector<std::string> Lines(const TStringList& aList) {
    std::vector<std::string> v;
    for (int i = 0; i < aList.Count(); ++i)
        v.push_back(aList[i]);
    return v;
}

// Fills the list with the section's entries in file order and returns them as strings.
std::vector<std::string> SectionValues(const TMemIniFile& aIni, const std::string& aSection) {
    TStringList list;
    aIni.ReadSectionValues(aSection, list);
    return Lines(list);
}

// Runs aCall and returns the Message of an E it throws; with no exception it records a failure and
// returns an empty string, and any other exception type propagates out.
template <class E, class F> std::string MessageOf(F aCall) {
    try {
        aCall();
    } catch (const E& e) {
        return e.Message();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

// Restores the working directory on every path.
class TChangeDir {
public:
    // Changes the process-wide working directory after saving the old one.
    explicit TChangeDir(const fs::path& aDir) : FOld(fs::current_path()) { fs::current_path(aDir); }
    ~TChangeDir() {
        // The error_code overload keeps the destructor from throwing when the old folder is gone.
        std::error_code ec;
        fs::current_path(FOld, ec);
    }

private:
    fs::path FOld;
};

// ---------------------------------------------------------------------------
// Start-up and exit
// ---------------------------------------------------------------------------

class AuxProj : public ::testing::Test {
protected:
    // Frees the settings and resets the command line and SwitchIndex, so every test starts from
    // the same globals.
    void TearDown() override {
        AuxProjFinalize();
        SetParams({"prog"});
        SwitchIndex = 0;
    }
};

TEST_F(AuxProj, SettingsFileNameFromProgramPathOrSwitch) {
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::vector<std::string> Params;
        std::string Name;
    };
    // The program's extension, if any, becomes .INI while a dot in a folder name stays; a relative
    // program path is made absolute and normalized; the first -I:, -i: or /I: switch wins and its
    // name is used as written, relative or not; -I without a colon is ignored, and -I: alone gives
    // an empty name.
    const Case cases[] = {
        {{"/opt/kavu/KAVUClnt"}, "/opt/kavu/KAVUClnt.INI"},
        {{"/opt/kavu/Prog.exe"}, "/opt/kavu/Prog.INI"},
        {{"/opt/kavu.d/KAVUServer"}, "/opt/kavu.d/KAVUServer.INI"},
        {{"bin/../bin/KAVUServer"}, cwd + "/bin/KAVUServer.INI"},
        {{"/opt/kavu/KAVUClnt", "-I:C:\\x.ini", "-I:D:\\y.ini"}, "C:\\x.ini"},
        {{"/opt/kavu/KAVUClnt", "-i:relative.ini"}, "relative.ini"},
        {{"/opt/kavu/KAVUClnt", "plain", "/I:/srv/Mixed.Ini"}, "/srv/Mixed.Ini"},
        {{"/opt/kavu/KAVUClnt", "-Ix.ini"}, "/opt/kavu/KAVUClnt.INI"},
        {{"/opt/kavu/KAVUClnt", "-I:"}, ""},
    };
    for (const Case& c : cases) {
        // Traced by the last parameter, which differs in every case.
        SCOPED_TRACE(c.Params.back());
        SetParams(c.Params);
        AuxProjInitialize();
        EXPECT_EQ(IniFileName, c.Name);
        ASSERT_NE(IniFile, nullptr);
        EXPECT_EQ(IniFile->FileName(), c.Name);
        // None of these files exists: the settings start empty.
        EXPECT_FALSE(IniFile->SectionExists("KAVU"));
        EXPECT_EQ(IniFile->ReadString("KAVU", "GP_PATH", "dflt"), "dflt");
    }
}

TEST_F(AuxProj, StartUpReadsTheFileAndExitFreesItUnwritten) {
    TTempDir dir;
    const std::string name = dir / "Other.ini";
    WriteFile(name, "[KAVU]\nGP_PATH=/kavu\n");
    SetParams({"/opt/kavu/KAVUServer", "/i:" + name});
    {
        // The guard initializes on construction and finalizes at the end of the scope.
        TAuxProjGuard guard;
        ASSERT_NE(IniFile, nullptr);
        // Section and key names match in any case.
        EXPECT_EQ(IniFile->ReadString("kavu", "gp_path", ""), "/kavu");
        IniFile->WriteString("KAVU", "GP_PATH", "/changed");
    }
    // Finalizing nulls IniFile and does not save the changed value, so the file keeps its text.
    EXPECT_EQ(IniFile, nullptr);
    EXPECT_EQ(ReadFile(name), "[KAVU]\nGP_PATH=/kavu\n");
}

TEST_F(AuxProj, UnreadableSettingsFileStopsStartUp) {
    // A socket exists but cannot be opened, even by root.
    TTempDir dir;
    const std::string name = dir / "Sock.INI";
    // A bound Unix socket leaves a socket file at name; opening it fails with ENXIO, the "No such
    // device or address" in the expected message.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(name.size(), sizeof addr.sun_path);
    // copy writes no terminator, but addr is zero-filled and the name is shorter than sun_path, so
    // a zero byte follows it.
    name.copy(addr.sun_path, name.size());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SetParams({"/opt/kavu/KAVUClnt", "-I:" + name});
    // The open error leaves AuxProjInitialize as EFOpenError and IniFile stays null.
    EXPECT_EQ(MessageOf<EFOpenError>([] { AuxProjInitialize(); }),
              "Cannot open file \"" + name + "\". No such device or address");
    EXPECT_EQ(IniFile, nullptr);
    ::close(s);
}

TEST_F(AuxProj, RelativeNameFollowsTheCurrentFolder) {
    TTempDir first, second;
    WriteFile(first / "rel.ini", "[S]\nk=first\n");
    SetParams({"/opt/kavu/KAVUClnt", "-I:rel.ini"});
    {
        // The folder change lasts only for the load, which reads rel.ini from first.
        TChangeDir in(first.Path());
        AuxProjInitialize();
    }
    EXPECT_EQ(IniFile->ReadString("S", "k", ""), "first");
    TChangeDir in(second.Path());
    // The save resolves the same relative name again, now against second, so the name is kept as
    // given and not made absolute at load.
    IniFile->UpdateFile();
    EXPECT_EQ(ReadFile(second / "rel.ini"), "[S]\nk=first\n");
}

// ---------------------------------------------------------------------------
// TMemIniFile
// ---------------------------------------------------------------------------

class MemIniLoad : public ::testing::TestWithParam<const char*> {};

TEST_P(MemIniLoad, LoadingRules) {
    const std::string eol = GetParam();
    // Lines before the first section, ';' comments and blank lines are dropped; spaces around
    // keys, values and headers are trimmed; a line without '=' stays among the section's entries
    // but is no key; only the first '=' splits, so "Key==two=equals" has the value "=two=equals".
    const std::vector<std::string> lines = {
        "  orphan = before any section",
        "; comment",
        "[KAVU]",
        "  GP_IP_XA_GP  =  127.0.0.1:8080  ",
        ";GP_PATH=/commented",
        "GP_PATH=/kavu",
        "",
        "   ",
        "no equals here",
        "Key==two=equals",
        "Empty=",
        "[Empty]",
        "  [kavu-client]  ",
        "User = alice",
        "Timeout = 0x1F",
    };
    std::string text;
    for (const std::string& l : lines)
        text += l + eol;
    // The last line has no line end and must still be read.
    text += "Last=no line end";
    TTempDir dir;
    WriteFile(dir / "a.INI", text);
    TMemIniFile ini(dir / "a.INI");

    EXPECT_EQ(SectionValues(ini, "kavu"),
              (std::vector<std::string>{"GP_IP_XA_GP=127.0.0.1:8080", "GP_PATH=/kavu",
                                        "no equals here", "Key==two=equals", "Empty="}));
    // Section names compare in any case, so a header written in lower case is found under a mixed
    // spelling.
    EXPECT_EQ(SectionValues(ini, "KAVU-Client"),
              (std::vector<std::string>{"User=alice", "Timeout=0x1F", "Last=no line end"}));
    EXPECT_TRUE(ini.SectionExists("EMPTY"));
    EXPECT_TRUE(SectionValues(ini, "Empty").empty());

    struct Case {
        const char* Section;
        const char* Key;
        const char* Value;
    };
    const Case cases[] = {
        {"KAVU", "GP_IP_XA_GP", "127.0.0.1:8080"},
        {"kavu", "gp_path", "/kavu"},
        {"KAVU", "Key", "=two=equals"},
        {"KAVU", "Empty", ""},
        {"KAVU", "no equals here", "<default>"},
        {"KAVU", "orphan", "<default>"},
        {"KAVU", "User", "<default>"},
        {"KAVU-CLIENT", "user", "alice"},
        {"KAVU-Client", "Last", "no line end"},
        {"Missing", "User", "<default>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Section) + "/" + c.Key);
        EXPECT_EQ(ini.ReadString(c.Section, c.Key, "<default>"), c.Value);
    }
    // ReadInteger accepts hex with a 0x prefix: 0x1F is 31.
    EXPECT_EQ(ini.ReadInteger("KAVU-Client", "Timeout", 0), 31);
}

// Each load runs with \n, \r\n and a lone \r as the line end.
INSTANTIATE_TEST_SUITE_P(LineEnds, MemIniLoad, ::testing::Values("\n", "\r\n", "\r"));

TEST(MemIniFile, RepeatedSectionContinuesAndFirstKeyWins) {
    TTempDir dir;
    WriteFile(dir / "a.INI", "[A]\nk=1\n[B]\nx=2\n[a]\nk=3\nm=4\n");
    TMemIniFile ini(dir / "a.INI");
    // A repeated header, in any case, continues the earlier section: both k lines stay in order,
    // and a lookup returns the first, 1.
    EXPECT_EQ(SectionValues(ini, "A"), (std::vector<std::string>{"k=1", "k=3", "m=4"}));
    EXPECT_EQ(ini.ReadString("A", "k", ""), "1");
    EXPECT_EQ(ini.ReadString("A", "m", ""), "4");
}

TEST(MemIniFile, ReadIntegerAndReadBool) {
    TTempDir dir;
    const std::vector<std::pair<std::string, std::string>> values = {
        {"dec", "42"},    {"neg", "-7"},    {"hex", "0x1F"}, {"upper", "0Xff"},      {"zero", "0"},
        {"word", "true"}, {"tail", "12ab"}, {"empty", ""},   {"big", "99999999999"},
    };
    std::string text = "[N]\n";
    for (const auto& [k, v] : values)
        text += k + "=" + v + "\n";
    WriteFile(dir / "n.INI", text);
    TMemIniFile ini(dir / "n.INI");

    struct Case {
        const char* Key;
        int32_t Integer; // with default -99
        bool BoolFalse;  // with default false
        bool BoolTrue;   // with default true
    };
    // Only whole 32-bit integers parse; "12ab", "true", empty text and 99999999999 (above
    // 2147483647) give the default. ReadBool gives false only for 0, true for any other integer,
    // and the default for anything else.
    const Case cases[] = {
        {"dec", 42, true, true},       {"neg", -7, true, true},     {"hex", 31, true, true},
        {"upper", 255, true, true},    {"zero", 0, false, false},   {"word", -99, false, true},
        {"tail", -99, false, true},    {"empty", -99, false, true}, {"big", -99, false, true},
        {"missing", -99, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Key);
        EXPECT_EQ(ini.ReadInteger("N", c.Key, -99), c.Integer);
        EXPECT_EQ(ini.ReadBool("N", c.Key, false), c.BoolFalse);
        EXPECT_EQ(ini.ReadBool("N", c.Key, true), c.BoolTrue);
    }
    EXPECT_EQ(ini.ReadInteger("Missing", "dec", 5), 5);
}

TEST(MemIniFile, WritesChangeMemoryAndUpdateFileReplacesTheFile) {
    TTempDir dir;
    const std::string name = dir / "w.INI";
    // The comment and the blank line inside the first section are not kept: a save writes only
    // sections and their entries.
    WriteFile(name, "; dropped on save\n[KAVU]\nA=1\nB=2\nplain line\n\n[Other]\nX=1\n");
    TMemIniFile ini(name);
    // Keys match in any case; the value is replaced in its old place and the key takes the new
    // spelling.
    ini.WriteString("kavu", "a", "changed"); // replaced in place, under the new spelling
    ini.WriteString("KAVU", "C", "new");
    ini.WriteString("KAVU", "B", ""); // stays as an empty value
    ini.WriteInteger("Other", "X", -12);
    ini.WriteBool("Other", "On", true);
    ini.WriteBool("Other", "Off", false);
    ini.WriteString("Added", "K", "v");

    EXPECT_EQ(ini.ReadString("KAVU", "A", ""), "changed");
    EXPECT_EQ(ini.ReadString("KAVU", "B", "dflt"), "");
    EXPECT_EQ(ini.ReadInteger("Other", "X", 0), -12);
    EXPECT_TRUE(ini.ReadBool("Other", "On", false));
    EXPECT_FALSE(ini.ReadBool("Other", "Off", true));
    // Nothing reaches the file before UpdateFile.
    EXPECT_EQ(ReadFile(name), "; dropped on save\n[KAVU]\nA=1\nB=2\nplain line\n\n[Other]\nX=1\n");

    ini.UpdateFile();
    // New keys go to the end of their section, after the keyless line; booleans are stored as 1
    // and 0; sections are separated by one blank line, and a new section comes last.
    const std::string saved = "[KAVU]\na=changed\nB=\nplain line\nC=new\n"
                              "\n[Other]\nX=-12\nOn=1\nOff=0\n"
                              "\n[Added]\nK=v\n";
    EXPECT_EQ(ReadFile(name), saved);
    // No temporary or backup file is left beside the saved one.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"w.INI"});

    // Reloading the saved file gives the same entries as memory.
    TMemIniFile again(name);
    EXPECT_EQ(SectionValues(again, "KAVU"), SectionValues(ini, "KAVU"));
    EXPECT_EQ(SectionValues(again, "Other"), SectionValues(ini, "Other"));
    EXPECT_EQ(SectionValues(again, "Added"), SectionValues(ini, "Added"));
}

TEST(MemIniFile, EraseSectionAndDeleteKey) {
    TTempDir dir;
    WriteFile(dir / "e.INI", "[A]\nk=1\nm=2\n[B]\nx=1\n");
    TMemIniFile ini(dir / "e.INI");
    // Deleting and erasing match names in any case; deleting a missing key is no error.
    ini.DeleteKey("a", "K");
    ini.DeleteKey("A", "missing");
    ini.EraseSection("b");
    EXPECT_FALSE(ini.ValueExists("A", "k"));
    EXPECT_TRUE(ini.ValueExists("A", "m"));
    EXPECT_FALSE(ini.SectionExists("B"));
}

TEST(MemIniFile, LineBreaksAreRefusedAndWriteNothing) {
    TTempDir dir;
    const std::string name = dir / "b.INI";
    const std::string old = "[KAVU-Save]\nMSISDN=420\n";
    WriteFile(name, old);
    TMemIniFile ini(name);
    const struct {
        const char* Section;
        const char* Key;
        const char* Value;
    } cases[] = {
        {"KAVU-Save", "MSISDN", "420\n[KAVU]\nGP_IP_XA_GP=10.9.9.9:1"},
        {"KAVU-Save", "MSISDN", "420\r"},
        {"KAVU-Save", "New", "\r\n"},
        {"KAVU-Save", "New\nX", "v"},
        {"KAVU\r", "New", "v"},
    };
    // Each case puts \r or \n in one of section, key or value; every write is refused with
    // EIniFileException naming the key and the section.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        EXPECT_EQ(MessageOf<EIniFileException>([&] { ini.WriteString(c.Section, c.Key, c.Value); }),
                  std::string("Cannot store \"") + c.Key + "\" in section \"" + c.Section +
                      "\": a settings line cannot hold a line break");
    }
    // The refused writes changed nothing in memory: the section still holds only its first value,
    // and no section with a \r was added.
    EXPECT_EQ(SectionValues(ini, "KAVU-Save"), std::vector<std::string>{"MSISDN=420"});
    EXPECT_FALSE(ini.SectionExists("KAVU\r"));
    ini.UpdateFile();
    // The save then writes the original text back unchanged.
    EXPECT_EQ(ReadFile(name), old);
}

TEST(MemIniFile, MissingFileStartsEmptyAndIsCreatedPrivate) {
    TTempDir dir;
    const std::string name = dir / "new.INI";
    TMemIniFile ini(name);
    EXPECT_EQ(ini.ReadString("KAVU", "GP_PATH", "dflt"), "dflt");
    TStringList list;
    // ReadSectionValues clears the list first, so a missing section leaves it empty.
    list.Add("stale");
    ini.ReadSectionValues("KAVU", list);
    EXPECT_EQ(list.Count(), 0);
    // Loading a missing file does not create it.
    EXPECT_FALSE(FileExists(name));

    ini.WriteString("KAVU", "XA_PASSWORD", "protected");
    ini.UpdateFile();
    EXPECT_EQ(ReadFile(name), "[KAVU]\nXA_PASSWORD=protected\n");
    // A newly created settings file gets mode 0600, open to its owner only.
    EXPECT_EQ(ModeOf(name), 0600u);
}

TEST(MemIniFile, UpdateFileKeepsTheOldFilesMode) {
    // The save carries each of these modes over to the replacement file.
    for (unsigned mode : {0600u, 0640u, 0644u}) {
        SCOPED_TRACE(mode);
        TTempDir dir;
        const std::string name = dir / "m.INI";
        WriteFile(name, "[S]\nk=1\n");
        ASSERT_EQ(::chmod(name.c_str(), mode), 0);
        TMemIniFile ini(name);
        ini.WriteString("S", "k", "2");
        ini.UpdateFile();
        EXPECT_EQ(ModeOf(name), mode);
        EXPECT_EQ(ReadFile(name), "[S]\nk=2\n");
    }
}

// The save and the load at start go through the crash-safe file save: what a killed save left,
// which may hold the protected password, is cleared where the save writes; a user's other
// files stay.
TEST(MemIniFile, UpdateFileRemovesTheNewFileAKilledSaveLeft) {
    const struct {
        const char* Name;
        const char* Before; // the file's text; null: not saved yet
        bool Link;          // k.INI is a link to real/k.INI
        bool Update;
        const char* After;
    } cases[] = {
        {"the save", "[S]\nk=1\n", false, true, "[S]\nk=2\n"},
        {"the load at start", "[S]\nk=1\n", false, false, "[S]\nk=1\n"},
        {"the load before any save", nullptr, false, false, nullptr},
        {"the load through a link", "[S]\nk=1\n", true, false, "[S]\nk=1\n"},
    };
    // Each folder holds a leftover .saving- file with a password in it and a .backup file; a load
    // or a save removes the leftover beside the real file (the link's target when k.INI is a link)
    // and leaves .backup alone, and a load with no settings file creates none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        fs::create_directory(dir / "real");
        const std::string name = dir / "k.INI";
        const std::string file = c.Link ? dir / "real/k.INI" : name;
        if (c.Link)
            fs::create_symlink(file, name);
        if (c.Before)
            WriteFile(file, c.Before);
        WriteFile(file + ".saving-Ab3xY9", "[KAVU]\nXA_PASSWORD=protected\n");
        WriteFile(file + ".backup", "[S]\nk=0\n");
        TMemIniFile ini(name);
        EXPECT_EQ(ini.ReadString("S", "k", ""), c.Before ? "1" : "");
        if (c.Update) {
            ini.WriteString("S", "k", "2");
            ini.UpdateFile();
        }
        EXPECT_FALSE(fs::exists(file + ".saving-Ab3xY9"));
        EXPECT_EQ(ReadFile(file + ".backup"), "[S]\nk=0\n");
        EXPECT_EQ(fs::exists(file), c.After != nullptr);
        if (c.After) {
            EXPECT_EQ(ReadFile(file), c.After);
        }
    }
}

// Where the folder cannot be changed what killed saves left stays, and the file is read.
TEST(MemIniFile, TheLoadReadsAFileInAFolderItCannotChange) {
    TTempDir dir;
    const std::string name = dir / "sub/k.INI";
    fs::create_directory(dir / "sub");
    WriteFile(name, "[S]\nk=1\n");
    WriteFile(name + ".saving-Ab3xY9", "[S]\nk=left\n");
    // Mode 0500 lets the folder be read and searched but not changed, so the leftover cannot be
    // removed.
    ASSERT_EQ(::chmod((dir / "sub").c_str(), 0500), 0);
    {
        TMemIniFile ini(name);
        EXPECT_EQ(ini.ReadString("S", "k", ""), "1");
    }
    // Only root may change it all the same.
    EXPECT_EQ(fs::exists(name + ".saving-Ab3xY9"), ::geteuid() != 0);
    // Write access is restored so the temporary folder can be deleted.
    ASSERT_EQ(::chmod((dir / "sub").c_str(), 0700), 0);
}

TEST(MemIniFile, UpdateFileThroughLinkReplacesTheTarget) {
    TTempDir dir;
    WriteFile(dir / "real.INI", "[S]\nk=1\n");
    fs::create_symlink(dir / "real.INI", dir / "link.INI");
    TMemIniFile ini(dir / "link.INI");
    ini.WriteString("S", "k", "2");
    ini.UpdateFile();
    // The link itself stays a link, and its target gets the new text.
    EXPECT_TRUE(fs::is_symlink(dir / "link.INI"));
    EXPECT_EQ(ReadFile(dir / "real.INI"), "[S]\nk=2\n");
}

// Caps the size of files this process writes; a write beyond it fails with EFBIG.
class TFileSizeLimit {
public:
    // Saves the old limits and the old SIGXFSZ handler, then lowers only the soft limit; ignoring
    // SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process.
    explicit TFileSizeLimit(rlim_t aBytes) {
        ::getrlimit(RLIMIT_FSIZE, &FOld);
        FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = FOld;
        lim.rlim_cur = aBytes;
        // Set reports whether the limit took effect, which a test must check before relying on the
        // failure.
        FSet = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    // The limit is restored before the handler, so no write in between can exceed the low limit
    // while the signal's default action is back.
    ~TFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &FOld);
        std::signal(SIGXFSZ, FOldHandler);
    }
    bool Set() const { return FSet; }

private:
    rlimit FOld{};
    void (*FOldHandler)(int) = nullptr;
    bool FSet = false;
};

TEST(MemIniFile, FailedWriteLeavesOldFileAndMemory) {
    TTempDir dir;
    const std::string name = dir / "f.INI";
    const std::string old = "[KAVU]\nGP_PATH=/old\n";
    WriteFile(name, old);
    TMemIniFile ini(name);
    // A 64 KiB value is far beyond the 4096-byte limit, so writing the new file fails part way.
    const std::string big(64 * 1024, 'v');
    ini.WriteString("KAVU", "Big", big);
    {
        TFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.Set());
        // The failure comes out as EWriteError; the old file stays whole, nothing partial is left
        // beside it, and memory keeps both values.
        EXPECT_EQ(MessageOf<EWriteError>([&] { ini.UpdateFile(); }), "Stream write error");
    }
    EXPECT_EQ(ReadFile(name), old);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"f.INI"});
    EXPECT_EQ(ini.ReadString("KAVU", "GP_PATH", ""), "/old");
    EXPECT_EQ(ini.ReadString("KAVU", "Big", ""), big);

    // With the limit lifted the same memory saves, Big appended to its section.
    ini.UpdateFile();
    EXPECT_EQ(ReadFile(name), "[KAVU]\nGP_PATH=/old\nBig=" + big + "\n");
}

TEST(MemIniFile, UncreatableFileRaisesCreateError) {
    TTempDir dir;
    struct Case {
        std::string Name;
        std::string Message;
    };
    // A folder that does not exist and an empty name both fail at creation with "No such file or
    // directory" in the message, while memory keeps the written value.
    const Case cases[] = {
        {dir / "missing/x.INI",
         "Cannot create file \"" + (dir / "missing/x.INI") + "\". No such file or directory"},
        {"", "Cannot create file \"\". No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemIniFile ini(c.Name);
        ini.WriteString("S", "k", "v");
        EXPECT_EQ(MessageOf<EFCreateError>([&] { ini.UpdateFile(); }), c.Message);
        EXPECT_EQ(ini.ReadString("S", "k", ""), "v");
    }
    // Neither failed save left anything in the temporary folder.
    EXPECT_TRUE(dir.Entries().empty());
}

TEST(MemIniFile, ConcurrentReadsAgree) {
    TTempDir dir;
    std::string text;
    for (int s = 0; s < 20; ++s) {
        text += "[Section" + std::to_string(s) + "]\n";
        for (int k = 0; k < 20; ++k)
            text += "Key" + std::to_string(k) + "=" + std::to_string(s * 100 + k) + "\n";
    }
    WriteFile(dir / "c.INI", text);
    // The settings are const here: only read members run, from eight threads at once.
    const TMemIniFile ini(dir / "c.INI");

    constexpr int kThreads = 8;
    // The latch releases all threads together so their reads overlap.
    std::latch start(kThreads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 2000; ++i) {
                // Names are asked in another case and spread over sections and keys: thread 3 at i
                // 5 reads SECTION8/key18 and expects 818.
                int s = (i + t) % 20, k = (i * 7 + t) % 20;
                std::string sec = "SECTION" + std::to_string(s);
                std::string key = "key" + std::to_string(k);
                if (ini.ReadInteger(sec, key, -1) != s * 100 + k)
                    ++wrong;
                if (ini.ReadString(sec, "nokey", "d") != "d")
                    ++wrong;
                // Every 50th pass also lists the whole section, which must hold all 20 keys.
                if (i % 50 == 0 && SectionValues(ini, sec).size() != 20)
                    ++wrong;
            }
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
