// The client as an automation server: objects that make it connect and read its state, the
// end of a program started for a client, the close question, the switches, the line object
// and a start without a session bus. Each test has a session bus of its own.
#include <atomic>
#include <cstdio>
#include <sys/stat.h>

#include "client/KAVUAuto.h"
#include "client/tests/ClientFixture.h"
#include "framework/TAPICom.h"
#include "platform/automation/AutomationServer.h"
#include "platform/automation/Registration.h"
#include "platform/automation/TypeLibrary.h"
#include "platform/automation/tests/BusClient.h"
#include "platform/telephony/LineApi.h"

using namespace clienttest;
using automationtest::ErrorOf;
using automationtest::IsReply;
using automationtest::L;
using automationtest::TBusClient;
namespace TLB = KAVUClnt_TLB;

namespace {

class AutomationTest : public TClientTest {
protected:
    void SetUp() override {
        TClientTest::SetUp();
        WriteFile(IniName, StandardIni());
    }
    // The program's main() with the settings file's switch and aArgs.
    int RunMain(const std::vector<std::string>& aArgs) {
        std::vector<std::string> args{"KAVUClnt", "-I:" + IniName};
        args.insert(args.end(), aArgs.begin(), aArgs.end());
        std::vector<char*> argv;
        for (std::string& s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        return KAVUClntMain(static_cast<int>(args.size()), argv.data());
    }
    bool ActiveOf(TBusClient& aClient, const QString& aPath) {
        return aClient.Value(aPath, TLB::ActiveProperty).toBool();
    }
    // Runs the program's message loop as main() does; true when it ends by itself within
    // the bound.
    bool LoopEnds(int aBoundMs = kWaitMs) {
        QTimer bound;
        bound.setSingleShot(true);
        bool timedOut = false;
        QObject::connect(&bound, &QTimer::timeout, [&timedOut] {
            timedOut = true;
            Application()->Terminate();
        });
        bound.start(aBoundMs);
        Program->Run();
        return !timedOut;
    }
    // Whether the calls posted to the main thread so far end the program for its client.
    bool PostedCallsEndIt() {
        bool marker = false;
        QueueCall(nullptr, [&marker] { marker = true; });
        EXPECT_TRUE(ProcessMessagesUntil([&marker] { return marker; }, kWaitMs));
        return Program->EndedForClient();
    }
};

TEST_F(AutomationTest, ActiveIsFalseAtOnceTrueAfterTheTickAndWritingItChangesNothing) {
    Start();
    TBusClient client;
    const QString path = client.Create();
    ASSERT_FALSE(path.isEmpty());
    // Listed with its connect request before its client learns the path; no tick yet.
    EXPECT_EQ(DM().AutoObjectCount(), 1);
    EXPECT_EQ(DM().ConnectRequests(), 1);
    EXPECT_EQ(client.Value(path, TLB::ActiveProperty), QVariant(false));
    EXPECT_EQ(client.Value(path, TLB::PhoneNumberProperty), QVariant(QString()));
    ASSERT_TRUE(ProcessMessagesUntil([&] { return ActiveOf(client, path); }, kWaitMs))
        << ReadFile(AppLogName);
    EXPECT_TRUE(Engine().Active());
    EXPECT_EQ(Commands(), std::vector<std::string>{"hello"});

    // False while open leaves it open; true while closed leaves it closed.
    EXPECT_TRUE(IsReply(client.Set(path, TLB::ActiveProperty, false)));
    DM().Timer2Timer(DM().Timer2);
    EXPECT_TRUE(Engine().Active());
    EXPECT_TRUE(ActiveOf(client, path));
    F().DisconnectButton->click();
    EXPECT_FALSE(ActiveOf(client, path));
    EXPECT_TRUE(IsReply(client.Set(path, TLB::ActiveProperty, true)));
    DM().Timer2Timer(DM().Timer2);
    EXPECT_FALSE(Engine().Active());
    EXPECT_FALSE(ActiveOf(client, path));
    EXPECT_EQ(client.Value(path, TLB::PhoneNumberProperty), QVariant(QString()));
    EXPECT_EQ(Commands(), (std::vector<std::string>{"hello", "by"}));

    EXPECT_TRUE(IsReply(client.Release(path)));
    EXPECT_EQ(DM().AutoObjectCount(), 0);
    EXPECT_EQ(ErrorOf(client.Get(path, TLB::ActiveProperty)),
              "org.freedesktop.DBus.Error.UnknownObject");
}

TEST_F(AutomationTest, TwoObjectsBeforeATickCauseOneOpen) {
    Start();
    TBusClient first, second;
    const QString a = first.Create(), b = second.Create();
    EXPECT_EQ(DM().ConnectRequests(), 2);
    DM().Timer2Timer(DM().Timer2);
    DM().Timer2Timer(DM().Timer2);
    EXPECT_EQ(DM().ConnectRequests(), 0);
    EXPECT_TRUE(ActiveOf(first, a));
    EXPECT_TRUE(ActiveOf(second, b));
    EXPECT_EQ(Commands(), std::vector<std::string>{"hello"});
    // A client leaving the bus releases its object; the other stays.
    first.Disconnect();
    ASSERT_TRUE(ProcessMessagesUntil([&] { return DM().AutoObjectCount() == 1; }, kWaitMs));
    EXPECT_EQ(Program->Automation().ObjectCount(), 1);
    EXPECT_TRUE(ActiveOf(second, b));
}

TEST_F(AutomationTest, ObjectCreatedBeforeTheDataModuleWaitsForIt) {
    Launch();
    TBusClient client;
    QDBusPendingCall pending = client.CreateAsync();
    client.Sync(); // the Create has reached the program
    EXPECT_FALSE(pending.isFinished());
    EXPECT_EQ(Program->Automation().ObjectCount(), 0);
    ShowForms();
    pending.waitForFinished();
    ASSERT_TRUE(IsReply(pending.reply())) << pending.reply().errorMessage().toStdString();
    EXPECT_EQ(DM().AutoObjectCount(), 1);
    EXPECT_EQ(DM().ConnectRequests(), 1);
}

TEST_F(AutomationTest, StartedForAClientTheLastReleaseEndsItAfterTheSessionClosed) {
    for (const char* word : {"-AUTOMATION", "/embedding"}) {
        SCOPED_TRACE(word);
        Launch({word});
        ASSERT_EQ(Program->StartKind(), TAutomationStart::asRunForClient);
        ShowForms();
        // The window is shown as in a normal start.
        EXPECT_TRUE(KAVUForm->isVisible());
        TBusClient first, second;
        const QString a = first.Create(), b = second.Create();
        ASSERT_TRUE(ProcessMessagesUntil([&] { return ActiveOf(first, a); }, kWaitMs));
        // One object left: nothing ends.
        EXPECT_TRUE(IsReply(first.Release(a)));
        first.Sync();
        EXPECT_FALSE(PostedCallsEndIt());
        EXPECT_TRUE(Engine().Active());
        // The last one ends the loop; the session then closes with its window still there.
        EXPECT_TRUE(IsReply(second.Release(b)));
        EXPECT_TRUE(LoopEnds());
        EXPECT_TRUE(Program->EndedForClient());
        EXPECT_NE(KAVUForm, nullptr);
        const int before = Platform.RequestCount();
        Stop();
        ASSERT_EQ(Platform.RequestCount(), before + 1);
        EXPECT_EQ(Platform.Request(before).Command, "by");
        EXPECT_NE(ReadFile(HttpLogName).find("command=\"by\""), std::string::npos);
        EXPECT_EQ(AppLog().back(), "Disconnected");
    }
}

TEST_F(AutomationTest, StartedForAClientItEndsWhenItsClientLeavesTheBusWithoutRelease) {
    Launch({"-AUTOMATION"});
    ShowForms();
    TBusClient client;
    const QString path = client.Create();
    ASSERT_TRUE(ProcessMessagesUntil([&] { return ActiveOf(client, path); }, kWaitMs));
    client.Disconnect();
    EXPECT_TRUE(LoopEnds());
    EXPECT_TRUE(Program->EndedForClient());
    EXPECT_EQ(Program->Automation().ObjectCount(), 0);
    EXPECT_EQ(DM().AutoObjectCount(), 0);
    Stop();
    EXPECT_EQ(Commands(), (std::vector<std::string>{"hello", "by"}));
}

TEST_F(AutomationTest, StartedForAClientThatMakesNoObjectItEndsAfterTheGrace) {
    Launch({"-AUTOMATION"});
    EXPECT_EQ(Program->Automation().StartGraceMs, AutomationGraceMs);
    ShowForms();
    TBusClient client;
    // Calls that make no object: an Introspect, the Release of a path that is no object.
    const QDBusMessage introspect = client.Call(
        L(TLB::ClassObjectPath), L("org.freedesktop.DBus.Introspectable"), L("Introspect"));
    EXPECT_TRUE(IsReply(introspect)) << ErrorOf(introspect);
    EXPECT_EQ(ErrorOf(client.Release(L("/KAVUClnt/AutoKAVU/1"))),
              "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_TRUE(LoopEnds(AutomationGraceMs + kWaitMs));
    EXPECT_TRUE(Program->EndedForClient());
    Stop();
    EXPECT_FALSE(client.NameHasOwner());
    EXPECT_EQ(Platform.RequestCount(), 0);
}

TEST_F(AutomationTest, StartedByTheUserTheLastReleaseEndsNothing) {
    Start();
    // No grace either: the user ends it.
    EXPECT_EQ(Program->Automation().StartGraceMs, 0);
    TBusClient client;
    const QString path = client.Create();
    EXPECT_TRUE(IsReply(client.Release(path)));
    client.Sync();
    EXPECT_FALSE(PostedCallsEndIt());
    EXPECT_EQ(Program->Automation().ObjectCount(), 0);
}

TEST_F(AutomationTest, ClosingWithObjectsAliveClosesTheSessionThenAsks) {
    Start();
    TBusClient client;
    const QString path = client.Create();
    ASSERT_TRUE(ProcessMessagesUntil([&] { return ActiveOf(client, path); }, kWaitMs));
    struct {
        std::string Text, Caption;
        unsigned Flags = 0;
        int Count = 0;
        bool Active = true;
    } seen;
    TMessageBoxProc old = SetMessageBoxProc(
        [&](const std::string& aText, const std::string& aCaption, unsigned aFlags) {
            seen = {aText, aCaption, aFlags, seen.Count + 1, Engine().Active()};
            return IDNO;
        });
    EXPECT_FALSE(KAVUForm->close());
    SetMessageBoxProc(old);
    EXPECT_EQ(seen.Count, 1);
    EXPECT_EQ(seen.Text, "End the program although automation objects are still active?");
    EXPECT_EQ(seen.Caption, "KAVU Client");
    EXPECT_EQ(seen.Flags, unsigned(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
    // The session was closed before the question; No keeps the window and the object.
    EXPECT_FALSE(seen.Active);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"hello", "by"}));
    EXPECT_TRUE(KAVUForm->isVisible());
    EXPECT_FALSE(ActiveOf(client, path));
    {
        guitest::TBoxCapture box(IDYES);
        EXPECT_TRUE(KAVUForm->close());
        EXPECT_EQ(box.Count, 1);
    }
    EXPECT_FALSE(KAVUForm->isVisible());
}

TEST_F(AutomationTest, ClosingWithoutObjectsAsksNothing) {
    Start();
    TBusClient client;
    EXPECT_TRUE(IsReply(client.Release(client.Create())));
    // The test main fails the test on any box.
    EXPECT_TRUE(KAVUForm->close());
}

TEST_F(AutomationTest, ShutdownWithdrawsTheNameFirstAndDestroysTheObjectsLeft) {
    Start();
    TBusClient client, watcher;
    const QString a = client.Create(), b = client.Create();
    ASSERT_TRUE(ProcessMessagesUntil([&] { return ActiveOf(client, a); }, kWaitMs));
    EXPECT_TRUE(watcher.NameHasOwner());
    // The session ends (its "by" arrives) after the name has gone, so no new object can
    // come while the program ends.
    std::atomic<int> ownerAtBy{-1};
    OnRequest([&](const std::string& aCommand) {
        if (aCommand == "by")
            ownerAtBy = watcher.NameHasOwner() ? 1 : 0;
    });
    Stop();
    EXPECT_EQ(ownerAtBy, 0);
    EXPECT_FALSE(watcher.NameHasOwner());
    EXPECT_EQ(ErrorOf(client.Get(b, TLB::ActiveProperty)),
              "org.freedesktop.DBus.Error.ServiceUnknown");
    // A new start serves again.
    Start();
    EXPECT_TRUE(watcher.NameHasOwner());
    EXPECT_FALSE(client.Create().isEmpty());
}

TEST_F(AutomationTest, SwitchesEndTheProgramOrNotAsWholeWords) {
    const std::string service = Dir + "/data/dbus-1/services/KAVUClnt.AutoKAVU.service";
    // REGSERVER and UNREGSERVER do their work and end before any window is made.
    EXPECT_EQ(RunMain({"/regSERVER"}), 0);
    EXPECT_EQ(KAVUForm, nullptr);
    EXPECT_EQ(ReadFile(service), AutomationServiceText(ParamStr(0)));
    EXPECT_NE(ReadFile(service).find(" -AUTOMATION\n"), std::string::npos);
    EXPECT_EQ(RunMain({"-UnRegServer"}), 0);
    struct stat st;
    EXPECT_NE(::stat(service.c_str(), &st), 0);
    EXPECT_EQ(IniFile, nullptr);
    EXPECT_EQ(TAPILine(), nullptr);

    // A word that merely begins with a switch is none; every other start registers again.
    const struct {
        const char* Arg;
        TAutomationStart Kind;
    } cases[] = {
        {"-REGSERVERS", TAutomationStart::asRun},
        {"/automationx", TAutomationStart::asRun},
        {"-Embedding", TAutomationStart::asRunForClient},
        {"AUTOMATION", TAutomationStart::asRun},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Arg);
        ::unlink(service.c_str());
        Launch({c.Arg});
        EXPECT_EQ(Program->StartKind(), c.Kind);
        EXPECT_TRUE(Program->AutomationProblem().empty()) << Program->AutomationProblem();
        EXPECT_EQ(ReadFile(service), AutomationServiceText(Dir + "/KAVUClnt"));
        Stop();
    }
}

TEST_F(AutomationTest, RegServerOrUnregServerThatFailsEndsWithTheErrorAndExitCode1) {
    // A file where the folder would be: the service file can be neither written nor removed.
    WriteFile(Dir + "/data", "a file where the folder would be");
    const std::string service = Dir + "/data/dbus-1/services/KAVUClnt.AutoKAVU.service";
    const struct {
        const char* Switch;
        const char* Verb;
    } cases[] = {{"-REGSERVER", "write"}, {"/UnRegServer", "remove"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Switch);
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunMain({c.Switch}), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string("KAVUClnt: Cannot ") + c.Verb + " the automation service file " +
                           service + ": Not a directory\n");
        EXPECT_EQ(IniFile, nullptr);
        EXPECT_EQ(TAPILine(), nullptr);
        EXPECT_EQ(KAVUForm, nullptr);
    }
}

TEST_F(AutomationTest, TheLineObjectLivesFromStartToEndAndIsNeverOpened) {
    LineStandIn::Reset();
    EXPECT_EQ(TAPILine(), nullptr);
    Start();
    ASSERT_NE(TAPILine(), nullptr);
    EXPECT_FALSE(TAPILine()->Active());
    Connect();
    F().DisconnectButton->click();
    Stop();
    EXPECT_EQ(TAPILine(), nullptr);
    EXPECT_TRUE(LineStandIn::Calls().empty());
}

// Without a session bus the client starts and works and says once that automation is not
// available. In a process of its own: the bus library keeps the address it found first.
TEST_F(AutomationTest, WithoutASessionBusTheClientStillWorks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavu-test-bus", 1);
            ::unsetenv("XDG_RUNTIME_DIR");
            Start();
            bool ok = !Program->AutomationProblem().empty();
            ok = ok && ProcessMessagesUntil(
                           [&] {
                               TStringList l = F().Log1->Lines();
                               return l.Count() > 0;
                           },
                           kWaitMs);
            F().ConnectButton->click();
            ok = ok && Engine().Active();
            DM().Timer2Timer(DM().Timer2);
            TStringList l = F().Log1->Lines();
            int lines = 0;
            for (int i = 0; i < l.Count(); ++i)
                if (l[i].find("Automation is not available: No session bus: ") != std::string::npos)
                    ++lines;
            std::fprintf(stderr, "lines=%d active=%d\n", lines, Engine().Active() ? 1 : 0);
            std::fflush(stderr);
            Stop();
            std::_Exit(ok && lines == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "lines=1 active=1");
}

} // namespace
