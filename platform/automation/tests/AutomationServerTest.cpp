/*
 * Drives TAutomationServer over a real session bus through TBusClient. The fixture's create
 * function and TProbeObject record into TProbeState each call, the thread it ran on and each
 * destruction by id. Tests then check those records, read under the state's lock, or wait for them
 * with WaitUntil. Failures are injected by setting the Fail* texts, and a create can be held on
 * Gate to test calls made while a creation waits.
 */
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/automation/AutomationServer.h"
#include "platform/automation/TypeLibrary.h"
#include "platform/automation/tests/BusClient.h"
#include "platform/core/AppHost.h"
#include "platform/core/Sync.h"

using namespace automationtest;

namespace {

// What the program's objects see and do, shared with the test.
struct TProbeState {
    std::mutex Lock;
    std::condition_variable Changed;
    int CreateCalls = 0;
    int Created = 0;
    int Initialized = 0;
    int LastReleases = 0;
    // Counts destructions, so a second destroy of one id shows up as 2.
    std::map<TAutoObjectId, int> Destroyed; // by id; 0 for objects never served
    std::set<std::thread::id> CreateThreads;
    std::set<std::thread::id> CallThreads;
    // Atomic because tests assign it without the lock while the automation thread reads it in
    // Get_Active.
    std::atomic<bool> Active{false};
    std::string PhoneNumber;
    std::vector<bool> Writes; // what Set_Active was given
    std::string FailCreate, FailInitialize, FailGetActive;
    // Set through Note before the Create call, and read by the create thread without the lock.
    TEvent* Gate = nullptr; // when set, creation waits for it

    // Notifies after the lock is released, so woken waiters do not block on it at once.
    template <class F> void Note(F aChange) {
        {
            std::lock_guard<std::mutex> guard(Lock);
            aChange();
        }
        Changed.notify_all();
    }
    // Gives false when WaitMs pass and aDone is still false, so a missing event fails the test
    // rather than hanging it.
    template <class P> bool WaitUntil(P aDone) {
        std::unique_lock<std::mutex> lock(Lock);
        return Changed.wait_for(lock, std::chrono::milliseconds(WaitMs), aDone);
    }
    int DestroyedTotal() {
        int n = 0;
        for (const auto& d : Destroyed)
            n += d.second;
        return n;
    }
};

class TProbeObject : public TAutoObject {
public:
    explicit TProbeObject(TProbeState& aState) : S(aState) {}
    ~TProbeObject() override {
        // Keyed by Id(), so a destroy on the automation thread is matched to the object the test
        // created.
        S.Note([&] { ++S.Destroyed[Id()]; });
    }
    void Initialize() override {
        // Counted before the throw, so an object refused by Initialize still counts as
        // initialized.
        S.Note([&] {
            ++S.Initialized;
            S.CallThreads.insert(std::this_thread::get_id());
        });
        if (!S.FailInitialize.empty())
            throw Exception(S.FailInitialize);
    }
    bool Get_Active() override {
        S.Note([&] { S.CallThreads.insert(std::this_thread::get_id()); });
        if (!S.FailGetActive.empty())
            throw Exception(S.FailGetActive);
        return S.Active;
    }
    void Set_Active(bool aValue) override {
        S.Note([&] { S.Writes.push_back(aValue); });
    }
    std::string Get_PhoneNumber() override {
        // Takes the lock because tests change PhoneNumber through Note while the automation thread
        // reads it.
        std::lock_guard<std::mutex> guard(S.Lock);
        return S.PhoneNumber;
    }

private:
    TProbeState& S;
};

class AutomationServer : public testing::Test {
protected:
    AutomationServer()
        : Server([this]() -> std::unique_ptr<TAutoObject> {
              // The call is counted before the gate wait, so a test can wait on CreateCalls while
              // creation is held. Created is counted only after the object exists, so a FailCreate
              // run leaves it unchanged.
              S.Note([&] {
                  ++S.CreateCalls;
                  S.CreateThreads.insert(std::this_thread::get_id());
              });
              if (S.Gate)
                  S.Gate->WaitFor(WaitMs);
              if (!S.FailCreate.empty())
                  throw Exception(S.FailCreate);
              auto object = std::make_unique<TProbeObject>(S);
              S.Note([&] { ++S.Created; });
              return object;
          }) {}

    void SetUp() override {
        // Set before Start, which the server requires.
        Server.OnLastRelease = [this] { S.Note([&] { ++S.LastReleases; }); };
        std::string reason;
        ASSERT_TRUE(Server.Start(&reason)) << reason;
        ASSERT_TRUE(Client.Connected());
    }

    // S is declared before Server, so it is destroyed after it. Objects that Server destroys can
    // still write to S.
    TProbeState S;
    TAutomationServer Server;
    TBusClient Client;
};

TEST_F(AutomationServer, CreateGivesAPathAndReadsAskTheProgram) {
    const QString path = Client.Create();
    // The first object gets id 1, and its path is the class object path plus the id.
    EXPECT_EQ(path.toStdString(), "/KAVUClnt/AutoKAVU/1");
    EXPECT_EQ(Server.ObjectCount(), 1);
    EXPECT_EQ(Client.Value(path, TLB::ActiveProperty), QVariant(false));
    S.Active = true;
    EXPECT_EQ(Client.Value(path, TLB::ActiveProperty), QVariant(true));
    EXPECT_EQ(Client.Value(path, TLB::PhoneNumberProperty), QVariant(QString()));
    S.Note([&] { S.PhoneNumber = "+49 170 1234567"; });
    EXPECT_EQ(Client.Value(path, TLB::PhoneNumberProperty), QVariant(L("+49 170 1234567")));

    // GetAll answers from the same getters as the single reads.
    const QDBusMessage all =
        Client.Call(path, PropertiesInterface, L("GetAll"), {L(TLB::ObjectInterface)});
    ASSERT_TRUE(IsReply(all)) << ErrorOf(all);
    const QVariantMap values = qdbus_cast<QVariantMap>(all.arguments()[0]);
    EXPECT_EQ(values.value(L("Active")), QVariant(true));
    EXPECT_EQ(values.value(L("PhoneNumber")), QVariant(L("+49 170 1234567")));

    // A second object gets a path of its own.
    EXPECT_EQ(Client.Create().toStdString(), "/KAVUClnt/AutoKAVU/2");
    std::lock_guard<std::mutex> guard(S.Lock);
    EXPECT_EQ(S.Created, 2);
    EXPECT_EQ(S.Initialized, 2);
}

TEST_F(AutomationServer, CallsAreServedOffTheMainThread) {
    const QString path = Client.Create();
    Client.Value(path, TLB::ActiveProperty);
    std::lock_guard<std::mutex> guard(S.Lock);
    const auto main = std::this_thread::get_id();
    // Initialize and the reads run on the one automation thread.
    ASSERT_EQ(S.CallThreads.size(), 1u);
    EXPECT_NE(*S.CallThreads.begin(), main);
    ASSERT_EQ(S.CreateThreads.size(), 1u);
    EXPECT_NE(*S.CreateThreads.begin(), main);
    EXPECT_NE(*S.CreateThreads.begin(), *S.CallThreads.begin());
}

TEST_F(AutomationServer, AWriteOfActiveReachesTheObjectAndChangesNothingByItself) {
    const QString path = Client.Create();
    for (bool program : {false, true}) {
        // Each loop writes the opposite of S.Active. The following read still answers S.Active,
        // since Set_Active only records. So Writes ends as {true, false}.
        S.Active = program;
        const QDBusMessage r = Client.Set(path, TLB::ActiveProperty, !program);
        EXPECT_TRUE(IsReply(r)) << ErrorOf(r);
        EXPECT_EQ(Client.Value(path, TLB::ActiveProperty), QVariant(program));
    }
    EXPECT_EQ(ErrorOf(Client.Set(path, TLB::PhoneNumberProperty, L("1"))),
              "org.freedesktop.DBus.Error.PropertyReadOnly");
    // A non-boolean value for Active is refused before Set_Active is called, so Writes gains
    // nothing.
    EXPECT_EQ(ErrorOf(Client.Set(path, TLB::ActiveProperty, L("yes"))),
              "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(ErrorOf(Client.Get(path, "Nick")), "org.freedesktop.DBus.Error.UnknownProperty");
    std::lock_guard<std::mutex> guard(S.Lock);
    EXPECT_EQ(S.Writes, (std::vector<bool>{true, false}));
}

TEST_F(AutomationServer, ProgramErrorsGoBackToTheClient) {
    const QString path = Client.Create();
    S.Note([&] { S.FailGetActive = "Session lost"; });
    const QDBusMessage r = Client.Get(path, TLB::ActiveProperty);
    EXPECT_EQ(ErrorOf(r), "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(r.errorMessage().toStdString(), "Session lost");

    S.Note([&] { S.FailCreate = "Not ready"; });
    const QDBusMessage refused = Client.CreateCall();
    EXPECT_EQ(refused.errorMessage().toStdString(), "Not ready");
    S.Note([&] {
        S.FailCreate.clear();
        S.FailInitialize = "Cannot list it";
    });
    const QDBusMessage unlisted = Client.CreateCall();
    EXPECT_EQ(unlisted.errorMessage().toStdString(), "Cannot list it");
    // The refused object was destroyed; the first one lives on.
    EXPECT_EQ(Server.ObjectCount(), 1);
    std::lock_guard<std::mutex> guard(S.Lock);
    // Only the object refused by Initialize was destroyed. The FailCreate call made no object.
    EXPECT_EQ(S.DestroyedTotal(), 1);
}

TEST_F(AutomationServer, ReleaseDestroysTheObjectOnce) {
    const QString path = Client.Create();
    const QDBusMessage r = Client.Release(path);
    ASSERT_TRUE(IsReply(r)) << ErrorOf(r);
    {
        std::lock_guard<std::mutex> guard(S.Lock);
        // Checked right after the reply, without waiting. LastReleases, by contrast, is waited
        // for.
        EXPECT_EQ(S.Destroyed[1], 1); // gone when Release has answered
    }
    // The program hears of the last release once the answer has gone out.
    EXPECT_TRUE(S.WaitUntil([&] { return S.LastReleases == 1; }));
    EXPECT_EQ(Server.ObjectCount(), 0);
    EXPECT_EQ(ErrorOf(Client.Release(path)), "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_EQ(ErrorOf(Client.Get(path, TLB::ActiveProperty)),
              "org.freedesktop.DBus.Error.UnknownObject");
    std::lock_guard<std::mutex> guard(S.Lock);
    EXPECT_EQ(S.Destroyed[1], 1);
}

TEST_F(AutomationServer, OnlyTheCreatorReleases) {
    const QString path = Client.Create();
    TBusClient other;
    // The second client is a different bus connection from the creator, so its Release is refused.
    EXPECT_EQ(ErrorOf(other.Release(path)), "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(other.Value(path, TLB::ActiveProperty), QVariant(false)); // reading is open
    EXPECT_EQ(Server.ObjectCount(), 1);
}

TEST_F(AutomationServer, LastReleaseCountsEveryClient) {
    const QString a = Client.Create();
    TBusClient other;
    const QString b = other.Create();
    ASSERT_TRUE(IsReply(Client.Release(a)));
    {
        std::lock_guard<std::mutex> guard(S.Lock);
        // Object b is still alive, so releasing a calls no last release.
        EXPECT_EQ(S.LastReleases, 0);
    }
    ASSERT_TRUE(IsReply(other.Release(b)));
    EXPECT_TRUE(S.WaitUntil([&] { return S.LastReleases == 1; }));
}

// Records where reports arrive. Like the application's host it hands a report from another
// thread to the main thread without waiting (a program's handler may show a box, which needs
// the main thread), so a server that waited for its report would stop serving here.
class TThreadHost : public TApplicationHost {
public:
    // Installs itself as the application host for its lifetime.
    TThreadHost() { SetApplicationHost(this); }
    ~TThreadHost() { SetApplicationHost(nullptr); }
    std::string Title() const override { return std::string(); }
    void HandleException(std::exception_ptr aError) noexcept override {
        // Context lives on the thread that made the host, the main thread here. A report from
        // elsewhere is queued there, and the call returns at once.
        if (QThread::currentThread() != Context.thread()) {
            QMetaObject::invokeMethod(
                &Context, [this, aError] { HandleException(aError); }, Qt::QueuedConnection);
            return;
        }
        std::lock_guard<std::mutex> guard(Lock);
        OnMain.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
        try {
            std::rethrow_exception(aError);
        } catch (const std::exception& e) {
            Texts.push_back(e.what());
        }
    }
    QObject Context; // main thread; a report still posted when the host goes is dropped
    std::mutex Lock;
    std::vector<bool> OnMain;
    std::vector<std::string> Texts;
};

TEST_F(AutomationServer, AFailureOnTheAutomationThreadIsReportedOnTheMainThreadWithoutWaiting) {
    TThreadHost host;
    // Stopped and started again because OnLastRelease must be set before Start.
    Server.Stop();
    Server.OnLastRelease = [this] {
        S.Note([&] { ++S.LastReleases; });
        throw Exception("last release failed");
    };
    ASSERT_TRUE(Server.Start());
    const QString a = Client.Create();
    ASSERT_TRUE(IsReply(Client.Release(a)));
    ASSERT_TRUE(S.WaitUntil([&] { return S.LastReleases == 1; }));
    // The automation thread went on serving while the main thread handled no events.
    const QString b = Client.Create();
    EXPECT_FALSE(b.isEmpty());
    {
        std::lock_guard<std::mutex> guard(host.Lock);
        EXPECT_TRUE(host.Texts.empty());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    // Pumps main-thread events in 10 ms slices until the queued report lands or WaitMs pass.
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::lock_guard<std::mutex> guard(host.Lock);
        if (!host.Texts.empty() || std::chrono::steady_clock::now() > deadline)
            break;
    }
    std::lock_guard<std::mutex> guard(host.Lock);
    EXPECT_EQ(host.Texts, std::vector<std::string>{"last release failed"});
    EXPECT_EQ(host.OnMain, std::vector<bool>{true});
}

TEST_F(AutomationServer, AGraceEndsAServerThatServedNoObjectInTime) {
    // Calls that make no object leave the server without one: the grace ends it.
    Server.Stop();
    // With a 100 ms grace, an Introspect and a Release of an unknown path make no object. The
    // grace alone then calls OnLastRelease.
    Server.StartGraceMs = 100;
    ASSERT_TRUE(Server.Start());
    EXPECT_TRUE(IsReply(Client.Call(L(TLB::ClassObjectPath),
                                    L("org.freedesktop.DBus.Introspectable"), L("Introspect"))));
    EXPECT_EQ(ErrorOf(Client.Release(L("/KAVUClnt/AutoKAVU/7"))),
              "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_TRUE(S.WaitUntil([&] { return S.LastReleases == 1; }));

    // An object served within the grace keeps it running; its release ends it, once.
    Server.Stop();
    constexpr auto grace = std::chrono::milliseconds(2000);
    Server.StartGraceMs = static_cast<int>(grace.count());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Server.Start());
    const QString path = Client.Create();
    ASSERT_LT(std::chrono::steady_clock::now() - started, grace) << "the object came too late";
    // Well past the grace (time itself is what is waited for), the server serves on.
    std::this_thread::sleep_until(started + grace + std::chrono::milliseconds(500));
    Client.Sync();
    {
        std::lock_guard<std::mutex> guard(S.Lock);
        EXPECT_EQ(S.LastReleases, 1);
    }
    EXPECT_EQ(Client.Value(path, TLB::ActiveProperty), QVariant(false));
    ASSERT_TRUE(IsReply(Client.Release(path)));
    // The release of the only object brings the second last release.
    EXPECT_TRUE(S.WaitUntil([&] { return S.LastReleases == 2; }));
}

TEST_F(AutomationServer, ClientLeavingTheBusReleasesItsObjects) {
    Client.Create();
    Client.Create();
    TBusClient other;
    const QString kept = other.Create();
    Client.Disconnect();
    // Disconnecting releases objects 1 and 2 only. The other client's object lives on, so
    // LastReleases stays 0.
    ASSERT_TRUE(S.WaitUntil([&] { return S.DestroyedTotal() == 2; }));
    EXPECT_EQ(Server.ObjectCount(), 1);
    EXPECT_EQ(other.Value(kept, TLB::ActiveProperty), QVariant(false));
    {
        std::lock_guard<std::mutex> guard(S.Lock);
        EXPECT_EQ(S.Destroyed[1], 1);
        EXPECT_EQ(S.Destroyed[2], 1);
        EXPECT_EQ(S.LastReleases, 0);
    }
    other.Disconnect();
    EXPECT_TRUE(S.WaitUntil([&] { return S.LastReleases == 1; }));
    EXPECT_EQ(Server.ObjectCount(), 0);
}

TEST_F(AutomationServer, ProgramReleaseDestroysOnceAndEndsTheClientsReference) {
    const QString path = Client.Create();
    // Ids start at 1 after each Start, so this object's id is 1.
    EXPECT_TRUE(Server.ReleaseObject(1));
    {
        std::lock_guard<std::mutex> guard(S.Lock);
        EXPECT_EQ(S.Destroyed[1], 1);
        // A release by the program does not call OnLastRelease, only client releases do.
        EXPECT_EQ(S.LastReleases, 0); // the program knows what it did
    }
    EXPECT_FALSE(Server.ReleaseObject(1));
    EXPECT_EQ(ErrorOf(Client.Release(path)), "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_EQ(Server.ObjectCount(), 0);
}

TEST_F(AutomationServer, ProgramAndClientReleasingTogetherDestroyEachObjectOnce) {
    constexpr int count = 20;
    std::vector<QString> paths;
    for (int i = 0; i < count; ++i)
        paths.push_back(Client.Create());
    std::atomic<int> byClient{0};
    // Clients release by path on this thread while the test thread releases by id 1..20. Each
    // object is released by exactly one side, so the successes add up to 20, and each id is
    // destroyed once.
    std::thread clientSide([&] {
        for (const QString& path : paths)
            if (IsReply(Client.Release(path)))
                ++byClient;
    });
    int byProgram = 0;
    for (TAutoObjectId id = 1; id <= count; ++id)
        if (Server.ReleaseObject(id))
            ++byProgram;
    clientSide.join();
    EXPECT_EQ(byClient + byProgram, count);
    std::lock_guard<std::mutex> guard(S.Lock);
    for (TAutoObjectId id = 1; id <= count; ++id)
        EXPECT_EQ(S.Destroyed[id], 1) << "object " << id;
    EXPECT_EQ(Server.ObjectCount(), 0);
}

TEST_F(AutomationServer, WaitingCreationHoldsUpNoOtherCall) {
    const QString first = Client.Create();
    TEvent gate;
    S.Note([&] { S.Gate = &gate; });
    TBusClient waiting;
    QDBusPendingCall pending = waiting.CreateAsync();
    // The second create waits on the gate. The first object must still answer and the count must
    // stay 1.
    ASSERT_TRUE(S.WaitUntil([&] { return S.CreateCalls == 2; }));
    // While the second creation waits, the first object answers and the count is unchanged.
    EXPECT_EQ(Client.Value(first, TLB::ActiveProperty), QVariant(false));
    EXPECT_EQ(Server.ObjectCount(), 1);
    gate.SetEvent();
    pending.waitForFinished();
    ASSERT_FALSE(pending.isError()) << pending.error().message().toStdString();
    EXPECT_EQ(TBusClient::PathOf(pending.reply()).toStdString(), "/KAVUClnt/AutoKAVU/2");
    EXPECT_EQ(Server.ObjectCount(), 2);
}

TEST_F(AutomationServer, ClientLeavingDuringCreationLeavesNoObject) {
    TEvent gate;
    S.Note([&] { S.Gate = &gate; });
    QDBusPendingCall pending = Client.CreateAsync();
    ASSERT_TRUE(S.WaitUntil([&] { return S.CreateCalls == 1; }));
    const QString name = Client.Bus().baseService();
    Client.Disconnect();
    // Once the bus has seen the client go, a call of another client reaches the server after
    // the news of it.
    TBusClient other;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    // Waits until the bus no longer knows the client's unique name, failing the test after WaitMs.
    while (other.Bus().interface()->isServiceRegistered(name).value())
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    other.Get(L("/KAVUClnt/AutoKAVU/99"), TLB::ActiveProperty);
    // The creation returns after its client has gone: the object is made, then dropped.
    gate.SetEvent();
    ASSERT_TRUE(S.WaitUntil([&] { return S.LastReleases == 1; }));
    std::lock_guard<std::mutex> guard(S.Lock);
    EXPECT_EQ(S.Created, 1);
    // The object came back after its client had gone: it was made (Created 1), never initialized,
    // destroyed, and its drop counted as the last release.
    EXPECT_EQ(S.Initialized, 0);
    EXPECT_EQ(S.DestroyedTotal(), 1);
    EXPECT_EQ(Server.ObjectCount(), 0);
}

TEST_F(AutomationServer, WithdrawGivesTheNameUpAndServesWhatIsAlive) {
    const QString path = Client.Create();
    const QString owner = Client.Bus().interface()->serviceOwner(L(TLB::BusName)).value();
    ASSERT_FALSE(owner.isEmpty());
    Server.Withdraw();
    EXPECT_FALSE(Client.Bus().interface()->isServiceRegistered(L(TLB::BusName)).value());
    // With the name given up, a Create sent to the bus name finds no owner.
    EXPECT_NE(ErrorOf(Client.CreateCall()), "(no error)");
    // Sent to the server's unique name instead, the Create reaches it and is refused.
    const QDBusMessage refused = Client.CreateCall(owner);
    EXPECT_EQ(refused.errorMessage().toStdString(), "The automation server is ending");
    const QDBusMessage read = Client.Get(path, TLB::ActiveProperty, owner);
    EXPECT_TRUE(IsReply(read)) << ErrorOf(read);
    EXPECT_EQ(Server.ObjectCount(), 1);
}

TEST_F(AutomationServer, StopDestroysWhatIsLeftAndStartsAgain) {
    Client.Create();
    Client.Create();
    // A second Stop does nothing. Stop destroys the objects left without calling OnLastRelease.
    Server.Stop();
    Server.Stop();
    {
        std::lock_guard<std::mutex> guard(S.Lock);
        EXPECT_EQ(S.Destroyed[1], 1);
        EXPECT_EQ(S.Destroyed[2], 1);
        EXPECT_EQ(S.LastReleases, 0);
    }
    EXPECT_FALSE(Server.Started());
    EXPECT_FALSE(Client.Bus().interface()->isServiceRegistered(L(TLB::BusName)).value());
    std::string reason;
    ASSERT_TRUE(Server.Start(&reason)) << reason;
    EXPECT_FALSE(Client.Create().isEmpty());
}

TEST_F(AutomationServer, StopWaitsForACreationAndRefusesIt) {
    TEvent gate;
    S.Note([&] { S.Gate = &gate; });
    QDBusPendingCall pending = Client.CreateAsync();
    ASSERT_TRUE(S.WaitUntil([&] { return S.CreateCalls == 1; }));
    // Opens the gate only once the name is gone. Stop has then already withdrawn, so the returning
    // creation is refused, and its object is made and destroyed.
    std::thread opener([&] {
        // Lets the creation return once Stop has given the name up (or the bound has passed).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
        while (Client.Bus().interface()->isServiceRegistered(L(TLB::BusName)).value() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        gate.SetEvent();
    });
    Server.Stop();
    opener.join();
    pending.waitForFinished();
    EXPECT_EQ(pending.error().message().toStdString(), "The automation server is ending");
    std::lock_guard<std::mutex> guard(S.Lock);
    EXPECT_EQ(S.Created, 1);
    EXPECT_EQ(S.DestroyedTotal(), 1);
}

TEST_F(AutomationServer, SecondServerFindsTheNameTaken) {
    // A second server in the same process tries the same bus name while the fixture's server holds
    // it.
    TAutomationServer second([] { return std::unique_ptr<TAutoObject>(); });
    std::string reason;
    EXPECT_FALSE(second.Start(&reason));
    EXPECT_EQ(reason, "The bus name KAVUClnt.AutoKAVU is held by another program");
    EXPECT_FALSE(second.Started());
    EXPECT_FALSE(Client.Create().isEmpty()); // the first one still serves
}

TEST_F(AutomationServer, IntrospectionNamesTheInterfaces) {
    const QString path = Client.Create();
    const QString iface = L("org.freedesktop.DBus.Introspectable");
    const QDBusMessage cls = Client.Call(L(TLB::ClassObjectPath), iface, L("Introspect"));
    ASSERT_TRUE(IsReply(cls)) << ErrorOf(cls);
    EXPECT_TRUE(
        cls.arguments()[0].toString().contains(L("<interface name=\"KAVUClnt.AutoKAVU\">")));
    const QDBusMessage obj = Client.Call(path, iface, L("Introspect"));
    ASSERT_TRUE(IsReply(obj)) << ErrorOf(obj);
    const QString xml = obj.arguments()[0].toString();
    EXPECT_TRUE(xml.contains(L("<interface name=\"KAVUClnt.IAutoKAVU\">")));
    EXPECT_TRUE(xml.contains(L("<property name=\"Active\" type=\"b\" access=\"readwrite\"/>")));
    EXPECT_TRUE(xml.contains(L("<property name=\"PhoneNumber\" type=\"s\" access=\"read\"/>")));
}

TEST_F(AutomationServer, UnknownPathsAndMethodsAreRefused) {
    Client.Create();
    // The paths tried are an id not served, a leading zero, a nested path and a non-number. Each
    // is refused.
    for (const char* path : {"/KAVUClnt/AutoKAVU/9", "/KAVUClnt/AutoKAVU/01",
                             "/KAVUClnt/AutoKAVU/1/2", "/KAVUClnt/AutoKAVU/x"})
        EXPECT_EQ(ErrorOf(Client.Get(L(path), TLB::ActiveProperty)),
                  "org.freedesktop.DBus.Error.UnknownObject")
            << path;
    EXPECT_EQ(ErrorOf(Client.Call(L(TLB::ClassObjectPath), L(TLB::ClassInterface), L("Destroy"))),
              "org.freedesktop.DBus.Error.UnknownMethod");
    // Create takes no arguments, so a call with one is refused as InvalidArgs.
    EXPECT_EQ(ErrorOf(Client.Call(L(TLB::ClassObjectPath), L(TLB::ClassInterface),
                                  L(TLB::CreateMethod), {1})),
              "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(Server.ObjectCount(), 1);
}

// Starting where no session bus can be reached; each case in a process of its own, since the
// bus library keeps the address it found first.
std::string StartWithout(const char* aAddress) {
    // DISPLAY and XDG_RUNTIME_DIR are cleared too, so the start cannot find a bus through them.
    if (aAddress)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", aAddress, 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::unsetenv("XDG_RUNTIME_DIR");
    TAutomationServer server([] { return std::unique_ptr<TAutoObject>(); });
    std::string reason;
    const bool started = server.Start(&reason);
    return (started ? "started" : "not available|") + reason;
}

TEST(AutomationServerNoBus, StartReportsNotAvailable) {
    // One case gives an address to a socket path that does not exist, the other gives no address
    // at all.
    for (const char* address : {"unix:path=/nonexistent/kavu-test-bus", (const char*)nullptr}) {
        SCOPED_TRACE(address ? address : "no address");
        // The child exits 0 only when the reason begins with "No session bus: ". Its stderr must
        // also contain "not available".
        EXPECT_EXIT(
            {
                const std::string result = StartWithout(address);
                std::fprintf(stderr, "%s\n", result.c_str());
                std::fflush(stderr);
                std::exit(result.rfind("not available|No session bus: ", 0) == 0 ? 0 : 1);
            },
            testing::ExitedWithCode(0), "not available");
    }
}

} // namespace
