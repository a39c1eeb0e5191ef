/*
 * Tests how the automation server registers with the session bus: which command-line parameter
 * counts as a server switch, where the service file goes, what it holds, and how it is written,
 * replaced and removed. It also tests what each kind of start does with the file. The fixture
 * gives every test its own temporary HOME and XDG_DATA_HOME, so each path the code under test
 * derives falls inside a throwaway folder. TearDown deletes that folder, restores both variables
 * as they were, and clears the parameters a test set through SetParams.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/automation/AutomationServer.h"
#include "platform/automation/Registration.h"
#include "platform/core/CommandLine.h"

namespace {

using Args = std::vector<std::string>;

// A switch counts only as a whole word after one dash or slash, in any letter case. The cases also
// fix which switch wins when several are given: automation beats regserver and embedding, and
// regserver beats unregserver, whatever the order of the parameters.
TEST(AutomationSwitch, WholeWordsAfterDashOrSlashAnyCase) {
    const struct {
        Args Params;
        TAutomationSwitch Expected;
    } cases[] = {
        {{"/regserver"}, TAutomationSwitch::asRegServer},
        {{"-UNREGSERVER"}, TAutomationSwitch::asUnregServer},
        {{"-Automation"}, TAutomationSwitch::asAutomation},
        {{"/EMBEDDING"}, TAutomationSwitch::asEmbedding},
        {{"-I:x.ini", "/RegServer"}, TAutomationSwitch::asRegServer},
        // The first check that matches decides, whatever the order of the parameters.
        {{"-regserver", "-automation"}, TAutomationSwitch::asAutomation},
        {{"-unregserver", "-regserver"}, TAutomationSwitch::asRegServer},
        {{"-embedding", "-automation"}, TAutomationSwitch::asAutomation},
        // No switch of the server: longer or shorter words, no prefix, other prefixes.
        {{"-REGSERVERX"}, TAutomationSwitch::asNone},
        {{"-REG"}, TAutomationSwitch::asNone},
        {{"-AUTOMATIONS"}, TAutomationSwitch::asNone},
        {{"REGSERVER"}, TAutomationSwitch::asNone},
        {{"--regserver"}, TAutomationSwitch::asNone},
        {{"-"}, TAutomationSwitch::asNone},
        {{}, TAutomationSwitch::asNone},
    };
    // shown joins the parameters with spaces so a failing case names its input; for the case with
    // an ini parameter it reads "-I:x.ini /RegServer ".
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& p : c.Params)
            shown += p + " ";
        EXPECT_EQ(FindAutomationSwitch(c.Params), c.Expected) << shown;
    }
}

// A private XDG_DATA_HOME and HOME for each test, restored afterwards.
class Registration : public testing::Test {
protected:
    // The variables are kept before any change so TearDown can restore them. mkdtemp replaces the
    // XXXXXX in dir in place, so dir holds the new folder's name afterwards. The home and data
    // folders under it are not made here, so the code under test must create whatever it writes
    // into.
    void SetUp() override {
        Keep("XDG_DATA_HOME");
        Keep("HOME");
        char dir[] = "/tmp/kavu-registration-XXXXXX";
        // A fatal failure in SetUp skips the test body, so no test runs with the real HOME still
        // in place.
        ASSERT_NE(::mkdtemp(dir), nullptr);
        FDir = dir;
        ::setenv("HOME", (FDir + "/home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (FDir + "/data").c_str(), 1);
    }
    // Each saved variable that existed gets its old value back, and each that did not is unset
    // again. SetParams({}) clears the test's parameters so the next test's
    // HandleAutomationSwitches does not see them.
    void TearDown() override {
        std::filesystem::remove_all(FDir);
        for (const auto& [name, value] : FSaved)
            if (value.second)
                ::setenv(name.c_str(), value.first.c_str(), 1);
            else
                ::unsetenv(name.c_str());
        SetParams({});
    }
    // The bool tells an empty variable from a missing one. Setting a variable to "" and unsetting
    // it both lead to the fallback path, but restoring must still put back the right one of the
    // two.
    void Keep(const char* aName) {
        const char* v = std::getenv(aName);
        FSaved.emplace_back(aName, std::make_pair(v ? v : "", v != nullptr));
    }
    static std::string Read(const std::string& aFile) {
        std::ifstream in(aFile);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool Exists(const std::string& aFile) {
        struct stat st;
        return ::stat(aFile.c_str(), &st) == 0;
    }
    // The path AutomationServiceFile should give while XDG_DATA_HOME is FDir/data.
    std::string ServiceFile() const {
        return FDir + "/data/dbus-1/services/KAVUClnt.AutoKAVU.service";
    }

    std::string FDir;
    // Each entry holds a variable's name, its saved value, and whether it was set at all.
    std::vector<std::pair<std::string, std::pair<std::string, bool>>> FSaved;
};

// Whether XDG_DATA_HOME is unset, empty or relative, the file falls back to
// HOME/.local/share/dbus-1/services. Here HOME is FDir/home.
TEST_F(Registration, ServiceFileLivesUnderTheDataHome) {
    EXPECT_EQ(AutomationServiceFile(), ServiceFile());
    const std::string fallback =
        FDir + "/home/.local/share/dbus-1/services/KAVUClnt.AutoKAVU.service";
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(AutomationServiceFile(), fallback);
    ::setenv("XDG_DATA_HOME", "", 1);
    EXPECT_EQ(AutomationServiceFile(), fallback);
    ::setenv("XDG_DATA_HOME", "relative/data", 1); // only absolute paths count
    EXPECT_EQ(AutomationServiceFile(), fallback);
}

TEST_F(Registration, WritesTheServiceFileAndRemovesIt) {
    RegisterAutomationServer("/opt/kavu/KAVUClnt");
    EXPECT_EQ(Read(ServiceFile()), "[D-BUS Service]\n"
                                   "Name=KAVUClnt.AutoKAVU\n"
                                   "Exec=/opt/kavu/KAVUClnt -AUTOMATION\n");
    struct stat st;
    ASSERT_EQ(::stat(ServiceFile().c_str(), &st), 0);
    // The service file is readable by all and writable only by its owner; any folder the
    // registration creates is private to the owner.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((FDir + "/data/dbus-1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u); // folders it made
    // Writing again replaces the file whole, with no temporary file left beside it.
    RegisterAutomationServer("/usr/bin/KAVUClnt");
    EXPECT_NE(Read(ServiceFile()).find("Exec=/usr/bin/KAVUClnt -AUTOMATION\n"), std::string::npos);
    const auto entries = std::filesystem::directory_iterator(FDir + "/data/dbus-1/services");
    // After the second write the services folder holds exactly one entry, so no temporary file was
    // left behind.
    EXPECT_EQ(std::distance(begin(entries), end(entries)), 1);
    UnregisterAutomationServer();
    EXPECT_FALSE(Exists(ServiceFile()));
    // Unregistering when no file exists must not throw.
    UnregisterAutomationServer(); // not there: nothing to do
}

// A write killed half-way may leave its new file under a save's name: the next write removes
// it, and so does a start that finds the file as it should be and leaves it.
TEST_F(Registration, WritingRemovesTheNewFileAKilledWriteLeft) {
    const std::string program = "/opt/kavu/KAVUClnt";
    const struct {
        const char* Name;
        bool Registered; // the file holds the text already
        std::vector<std::string> Params;
    } cases[] = {
        {"a registration", true, {program, "/RegServer"}},
        {"a start that writes the file", false, {program}},
        {"a start that leaves the file as it is", true, {program}},
        {"a start for an automation client", true, {program, "-AUTOMATION"}},
    };
    // left is a file whose name has the form a killed write leaves. The .backup file made beside
    // it has another form and must survive, so only the write's own leftovers are removed.
    const std::string left = ServiceFile() + ".saving-Ab3xY9";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Registered cases start with the right text already in place. The other case starts with
        // no file, so the start itself must write it.
        if (c.Registered)
            RegisterAutomationServer(program);
        else
            UnregisterAutomationServer();
        // The services folder must exist before the leftover files can be created in it.
        std::filesystem::create_directories(FDir + "/data/dbus-1/services");
        std::ofstream(left) << "[D-BUS Service]\n";
        std::ofstream(ServiceFile() + ".backup") << "[D-BUS Service]\n";
        SetParams(c.Params);
        // In every case the start removes the leftover, keeps .backup, and leaves exactly
        // AutomationServiceText(program) in the file.
        HandleAutomationSwitches(program);
        EXPECT_FALSE(Exists(left));
        EXPECT_TRUE(Exists(ServiceFile() + ".backup"));
        EXPECT_EQ(Read(ServiceFile()), AutomationServiceText(program));
    }
}

TEST_F(Registration, ProgramPathIsQuotedForTheBus) {
    // The path goes inside single quotes, which keep the spaces. Each single quote inside the path
    // becomes '\'' (close the quote, an escaped quote, reopen), so o'neil turns into o'\''neil.
    EXPECT_EQ(AutomationServiceText("/home/o'neil/my kavu/KAVUClnt"),
              "[D-BUS Service]\n"
              "Name=KAVUClnt.AutoKAVU\n"
              "Exec='/home/o'\\''neil/my kavu/KAVUClnt' -AUTOMATION\n");
    // A newline in the path would begin a new line of the file, so registering such a path throws
    // and writes nothing.
    EXPECT_THROW(RegisterAutomationServer("/tmp/a\nExec=/bin/sh"), EAutomationError);
    EXPECT_FALSE(Exists(ServiceFile()));
}

// A plain file named data stands where the data folder must be. Creating data/dbus-1 therefore
// fails with "Not a directory" even for a user who may write anywhere.
TEST_F(Registration, FailureToWriteIsAClearError) {
    // A file where a folder must be: the folder cannot be made, whoever runs the test.
    std::ofstream(FDir + "/data").put('x');
    try {
        RegisterAutomationServer("/opt/kavu/KAVUClnt");
        FAIL();
    } catch (const EAutomationError& e) {
        EXPECT_EQ(e.Message(), "Cannot write the automation service file " + ServiceFile() +
                                   ": Not a directory");
    }
    // Removing through the blocked path fails too. Unlike a missing file, that counts as an error,
    // and the message names the action, remove instead of write.
    try {
        UnregisterAutomationServer();
        FAIL();
    } catch (const EAutomationError& e) {
        EXPECT_EQ(e.Message(), "Cannot remove the automation service file " + ServiceFile() +
                                   ": Not a directory");
    }
}

// RegServer and UnregServer do their work and return asExit. Automation and Embedding starts
// register and return asRunForClient. A parameter that matches no switch, such as -regserverx, is
// a plain start and returns asRun.
TEST_F(Registration, SwitchesAtStartUp) {
    const std::string program = "/opt/kavu/KAVUClnt";
    SetParams({program, "/RegServer"});
    EXPECT_EQ(HandleAutomationSwitches(program), TAutomationStart::asExit);
    EXPECT_TRUE(Exists(ServiceFile()));
    SetParams({program, "-unregserver"});
    EXPECT_EQ(HandleAutomationSwitches(program), TAutomationStart::asExit);
    EXPECT_FALSE(Exists(ServiceFile()));
    // Every other start registers again, so the bus starts the program now running.
    SetParams({program, "-AUTOMATION"});
    EXPECT_EQ(HandleAutomationSwitches(program), TAutomationStart::asRunForClient);
    EXPECT_TRUE(Exists(ServiceFile()));
    UnregisterAutomationServer();
    SetParams({program, "-Embedding"});
    EXPECT_EQ(HandleAutomationSwitches(program), TAutomationStart::asRunForClient);
    SetParams({program, "-regserverx"});
    EXPECT_EQ(HandleAutomationSwitches(program), TAutomationStart::asRun);
    SetParams({program});
    EXPECT_EQ(HandleAutomationSwitches(program), TAutomationStart::asRun);
}

TEST_F(Registration, AStartLeavesAServiceFileWithTheSameTextAsItIs) {
    // The inode number tells a file left in place from one that was replaced, since a replacement
    // is a new file.
    const auto inode = [&] {
        struct stat st;
        EXPECT_EQ(::stat(ServiceFile().c_str(), &st), 0);
        return st.st_ino;
    };
    const std::string program = "/opt/kavu/KAVUClnt";
    RegisterAutomationServer(program);
    const auto written = inode();
    for (const char* start : {"", "-AUTOMATION"}) {
        SCOPED_TRACE(start);
        // An empty start string stands for a start with no switch, so only the program is passed.
        SetParams(*start ? std::vector<std::string>{program, start}
                         : std::vector<std::string>{program});
        HandleAutomationSwitches(program);
        EXPECT_EQ(inode(), written);
    }
    // A file that says more, or another program, is written anew.
    std::ofstream(ServiceFile(), std::ios::app) << "X=1\n";
    SetParams({program});
    HandleAutomationSwitches(program);
    EXPECT_EQ(Read(ServiceFile()), AutomationServiceText(program));
    const auto rewritten = inode();
    EXPECT_NE(rewritten, written);
    // A different program path changes the Exec line, so that start rewrites the file as well.
    HandleAutomationSwitches("/usr/bin/KAVUClnt");
    EXPECT_EQ(Read(ServiceFile()), AutomationServiceText("/usr/bin/KAVUClnt"));
    // REGSERVER always writes.
    const auto beforeRegServer = inode();
    SetParams({program, "/RegServer"});
    HandleAutomationSwitches("/usr/bin/KAVUClnt");
    // RegServer writes even though the text already matches, so the inode changes.
    EXPECT_NE(inode(), beforeRegServer);
}

// With the data folder blocked, plain and client starts still return their usual results without
// throwing. Only RegServer and UnregServer throw, each with its own verb in the message.
TEST_F(Registration, OnlyRegServerAndUnregServerReportAFailedRegistration) {
    std::ofstream(FDir + "/data").put('x');
    const std::string program = "/opt/kavu/KAVUClnt";
    SetParams({program});
    EXPECT_EQ(HandleAutomationSwitches(program), TAutomationStart::asRun);
    SetParams({program, "-automation"});
    EXPECT_EQ(HandleAutomationSwitches(program), TAutomationStart::asRunForClient);
    const struct {
        const char* Switch;
        const char* Verb;
    } cases[] = {{"-REGSERVER", "write"}, {"-UNREGSERVER", "remove"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Switch);
        SetParams({program, c.Switch});
        try {
            HandleAutomationSwitches(program);
            ADD_FAILURE() << "no error";
        } catch (const EAutomationError& e) {
            EXPECT_EQ(e.Message(), std::string("Cannot ") + c.Verb +
                                       " the automation service file " + ServiceFile() +
                                       ": Not a directory");
        }
    }
}

} // namespace
