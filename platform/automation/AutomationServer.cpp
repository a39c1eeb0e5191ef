/*
 * Serves objects made by the program on the D-Bus session bus, through a private connection whose
 * calls run on a dedicated automation thread. Start connects, starts the thread with a Context
 * object on it, serves a virtual object below the class path and then takes the bus name. Each
 * Create call runs the creator function on its own std::thread and posts the result back to
 * FinishCreate, which lists the object, initializes it and replies with its path. Objects are
 * owned by the unique bus name of the client that created them, and a service watcher destroys a
 * client's objects when it leaves the bus. When no objects or pending creations remain, the
 * LastRelease callback runs. Public methods called from other threads reach the automation thread
 * through OnThread, and Stop withdraws the name, waits for pending creations and tears everything
 * down.
 */
#include "platform/automation/AutomationServer.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/automation/TypeLibrary.h"
#include "platform/core/AppHost.h"

namespace TLB = KAVUClnt_TLB;

namespace {

const char PropertiesInterface[] = "org.freedesktop.DBus.Properties";

const char ErrFailed[] = "org.freedesktop.DBus.Error.Failed";
const char ErrInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
const char ErrUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
const char ErrUnknownObject[] = "org.freedesktop.DBus.Error.UnknownObject";
const char ErrUnknownInterface[] = "org.freedesktop.DBus.Error.UnknownInterface";
const char ErrUnknownProperty[] = "org.freedesktop.DBus.Error.UnknownProperty";
const char ErrPropertyReadOnly[] = "org.freedesktop.DBus.Error.PropertyReadOnly";
const char ErrAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";

const char SServerEnding[] = "The automation server is ending";

// Gives each Start its own connection name, so a new connection never reuses the name of one
// already disconnected.
std::atomic<unsigned> GConnectionNumber{0};

// Program text is 8-bit; each byte goes on the bus as the code point of equal value.
QString Q(const std::string& S) {
    // fromLatin1 maps each byte to the code point of the same value, so no byte can fail to
    // convert.
    return QString::fromLatin1(S.data(), static_cast<qsizetype>(S.size()));
}

QString ErrorText(std::exception_ptr aError) {
    // Rethrows only to recover the message: std::exception types give what(), and anything else
    // gives a fixed text.
    try {
        std::rethrow_exception(aError);
    } catch (const std::exception& e) {
        return Q(e.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}

// The id of an object path below the class object; false for any other path.
bool ParseObjectPath(const QString& aPath, TAutoObjectId& aId) {
    // For a class path P the accepted form is "P/7". "P/", "P/07", "P/0" and "P/7a" are all
    // rejected, so each id has exactly one path.
    const QString prefix = QString::fromLatin1(TLB::ClassObjectPath) + QLatin1Char('/');
    if (!aPath.startsWith(prefix))
        return false;
    const QStringView digits = QStringView(aPath).mid(prefix.size());
    if (digits.isEmpty() || digits.front() == QLatin1Char('0'))
        return false;
    for (QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    bool ok = false;
    // Digits too large for the id type make ok false, so such a path is rejected too.
    aId = digits.toULongLong(&ok);
    return ok;
}

// Introspection data returned for the class path itself.
const char ClassIntrospection[] = "  <interface name=\"KAVUClnt.AutoKAVU\">\n"
                                  "    <method name=\"Create\">\n"
                                  "      <arg name=\"object\" type=\"o\" direction=\"out\"/>\n"
                                  "    </method>\n"
                                  "  </interface>\n";

// Introspection data returned for any well-formed object path.
const char ObjectIntrospection[] =
    "  <interface name=\"KAVUClnt.IAutoKAVU\">\n"
    "    <property name=\"Active\" type=\"b\" access=\"readwrite\"/>\n"
    "    <property name=\"PhoneNumber\" type=\"s\" access=\"read\"/>\n"
    "    <method name=\"Release\"/>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"values\" type=\"a{sv}\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";

} // namespace

// ---------------------------------------------------------------------------

struct TAutomationServer::TImpl {
    // What a creator thread hands back to the automation thread.
    struct TCreation {
        // Shared by the worker thread and FinishCreate. The worker fills it before posting, and
        // FinishCreate reads it after joining the worker.
        std::unique_ptr<TAutoObject> Object;
        QString Error;
    };
    struct TEntry {
        std::unique_ptr<TAutoObject> Object;
        QString Owner; // unique bus name of the client that created it
    };
    // A Create call whose worker has not yet reported back. The call is kept so the reply can be
    // sent later, and ClientLeft is set by ClientGone so that no reply is sent and no object is
    // kept.
    struct TPending {
        QDBusMessage Call;
        QString Owner;
        std::thread Worker;
        bool ClientLeft = false;
    };

    // Serves every call below the class object's path on the automation thread.
    class TBusObject : public QDBusVirtualObject {
    public:
        explicit TBusObject(TImpl& aImpl) : FImpl(aImpl) {}
        QString introspect(const QString& aPath) const override {
            if (aPath == QLatin1String(TLB::ClassObjectPath))
                return QString::fromLatin1(ClassIntrospection);
            TAutoObjectId id = 0;
            // Only the form of the path is checked here, so an id that is not listed is still
            // described.
            return ParseObjectPath(aPath, id) ? QString::fromLatin1(ObjectIntrospection)
                                              : QString();
        }
        bool handleMessage(const QDBusMessage& aMessage, const QDBusConnection&) override {
            try {
                return FImpl.HandleMessage(aMessage);
            } catch (...) {
                // Nothing may leave into the bus library's event handling.
                FImpl.Error(aMessage, ErrFailed, ErrorText(std::current_exception()));
                // Returning true marks the call as answered, so the bus library sends no reply of
                // its own.
                return true;
            }
        }

    private:
        TImpl& FImpl;
    };

    explicit TImpl(TCreateAutoObject aCreate) : Create(std::move(aCreate)) {}

    const TCreateAutoObject Create;
    QString ConnectionName;
    std::unique_ptr<QThread> Thread;
    std::unique_ptr<QObject> Context; // lives on Thread; deleted once Thread has ended
    // Read from any thread by Started and the public methods.
    std::atomic<bool> Running{false};
    // Follows the size of Objects, so ObjectCount can read it from any thread without going to the
    // automation thread.
    std::atomic<int> Count{0};

    // Automation thread only.
    std::function<void()> LastRelease;
    TBusObject* BusObject = nullptr;
    QDBusServiceWatcher* Watcher = nullptr;
    // Each object listed here is owned by its entry; removing the entry destroys the object.
    std::map<TAutoObjectId, TEntry> Objects;
    std::map<TAutoObjectId, TPending> Pending;
    std::map<QString, int> Clients; // objects and pending creations per client
    // Never reset, so ids are not reused while this TImpl exists.
    TAutoObjectId NextId = 1;
    // Set by Withdraw and TearDown; new Create calls are then refused, and creations still running
    // finish with an error.
    bool Withdrawn = false;

    // Pending creations, for Stop to wait on.
    std::mutex PendingLock;
    std::condition_variable PendingDone;
    // Raised in HandleCreate and lowered in CreateDone; Stop waits until it reaches zero.
    int PendingCount = 0;

    // Looks the connection up by name on each use.
    QDBusConnection Bus() const { return QDBusConnection(ConnectionName); }

    // Runs aCall on the automation thread and waits for it; an exception is raised again here.
    template <class F> void OnThread(F&& aCall) {
        // On the automation thread itself, a blocking queued call would wait for its own thread
        // forever, so the call runs directly.
        if (QThread::currentThread() == Thread.get()) {
            aCall();
            return;
        }
        // Captured by reference; this works because the blocking call returns only after the
        // lambda has run.
        std::exception_ptr error;
        QMetaObject::invokeMethod(
            Context.get(),
            [&] {
                try {
                    aCall();
                } catch (...) {
                    error = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (error)
            std::rethrow_exception(error);
    }

    // For work that the automation thread's event loop runs: an exception goes to the
    // application's handler instead of into the loop; the handler passes it to the main
    // thread without waiting, as the main thread may itself be waiting for this one.
    template <class F> static void Guarded(F&& aWork) noexcept {
        try {
            aWork();
        } catch (...) {
            HandleApplicationException();
        }
    }

    void Reply(const QDBusMessage& aCall, const QVariantList& aArgs = {}) {
        Bus().send(aCall.createReply(aArgs));
    }
    void Error(const QDBusMessage& aCall, const char* aName, const QString& aText) {
        Bus().send(aCall.createErrorReply(QString::fromLatin1(aName), aText));
    }

    bool HandleMessage(const QDBusMessage& m);
    void HandleCreate(const QDBusMessage& m);
    void FinishCreate(TAutoObjectId aId, const std::shared_ptr<TCreation>& aCreation);
    // One Create call less to wait for.
    void CreateDone() noexcept;
    void HandleObjectCall(std::map<TAutoObjectId, TEntry>::iterator aEntry, const QDBusMessage& m);
    void HandleProperties(TAutoObject& aObject, const QDBusMessage& m);
    void DestroyEntry(std::map<TAutoObjectId, TEntry>::iterator aEntry);
    bool AddClient(const QString& aOwner);
    void DropClient(const QString& aOwner);
    void ClientGone(const QString& aName);
    void CheckLastRelease();
    void TearDown();
};

bool TAutomationServer::TImpl::HandleMessage(const QDBusMessage& m) {
    // Signals and replies are left to the bus library.
    if (m.type() != QDBusMessage::MethodCallMessage)
        return false;
    const QString iface = m.interface();
    // The bus library answers these from introspect() and on its own.
    if (iface == QLatin1String("org.freedesktop.DBus.Introspectable") ||
        iface == QLatin1String("org.freedesktop.DBus.Peer"))
        return false;
    if (m.path() == QLatin1String(TLB::ClassObjectPath)) {
        // D-Bus allows a call with no interface, which is accepted as the class interface.
        if ((iface.isEmpty() || iface == QLatin1String(TLB::ClassInterface)) &&
            m.member() == QLatin1String(TLB::CreateMethod))
            HandleCreate(m);
        else
            Error(m, ErrUnknownMethod, QStringLiteral("No such method: ") + m.member());
        return true;
    }
    TAutoObjectId id = 0;
    // A malformed path and an unlisted id both lead to UnknownObject.
    auto entry = ParseObjectPath(m.path(), id) ? Objects.find(id) : Objects.end();
    if (entry == Objects.end())
        Error(m, ErrUnknownObject, QStringLiteral("No such object: ") + m.path());
    else
        HandleObjectCall(entry, m);
    return true;
}

void TAutomationServer::TImpl::HandleCreate(const QDBusMessage& m) {
    if (Withdrawn) {
        Error(m, ErrFailed, QString::fromLatin1(SServerEnding));
        return;
    }
    if (!m.arguments().isEmpty()) {
        Error(m, ErrInvalidArgs, QStringLiteral("Create takes no arguments"));
        return;
    }
    // The sender's unique bus name, which becomes the owner of the new object.
    const QString owner = m.service();
    if (owner.isEmpty()) {
        Error(m, ErrFailed, QStringLiteral("The caller has no bus name"));
        return;
    }
    if (!AddClient(owner))
        return; // it has left the bus: nobody to make an object for
    // Fails with no reply at all when the caller has already left the bus.
    const TAutoObjectId id = NextId++;
    auto creation = std::make_shared<TCreation>();
    // Listed before the worker starts, so the FinishCreate the worker posts always finds it.
    // std::map keeps this reference valid while other entries are added.
    TPending& pending = Pending[id];
    pending.Call = m;
    pending.Owner = owner;
    {
        std::lock_guard<std::mutex> guard(PendingLock);
        // Counted before the thread exists, so Stop cannot miss a creation that is just starting.
        ++PendingCount;
    }
    try {
        pending.Worker = std::thread([this, id, creation]() noexcept {
            try {
                // The creator runs on the worker so that a slow creation does not hold up other
                // bus calls.
                creation->Object = Create();
                if (!creation->Object)
                    creation->Error = QStringLiteral("The program made no object");
            } catch (...) {
                try {
                    creation->Error = ErrorText(std::current_exception());
                } catch (...) {
                    creation->Error = QStringLiteral("The program made no object");
                }
            }
            try {
                QMetaObject::invokeMethod(
                    Context.get(),
                    [this, id, creation] { Guarded([&] { FinishCreate(id, creation); }); },
                    Qt::QueuedConnection);
            } catch (...) {
                // The answer cannot reach the automation thread: this Create is over all the
                // same, so Stop does not wait for it.
                CreateDone();
            }
        });
    } catch (const std::system_error& e) {
        // The thread could not be started, so the creation finishes here with the error; Worker is
        // not joinable then.
        creation->Error = Q(e.what());
        FinishCreate(id, creation);
    }
}

void TAutomationServer::TImpl::CreateDone() noexcept {
    {
        std::lock_guard<std::mutex> guard(PendingLock);
        --PendingCount;
    }
    PendingDone.notify_all();
}

void TAutomationServer::TImpl::FinishCreate(TAutoObjectId aId,
                                            const std::shared_ptr<TCreation>& aCreation) {
    auto it = Pending.find(aId);
    if (it == Pending.end())
        return;
    // Taken out of the map before joining, so Pending no longer lists a creation that is ending.
    TPending pending = std::move(it->second);
    Pending.erase(it);
    if (pending.Worker.joinable())
        pending.Worker.join(); // it has nothing left to do but return
    std::unique_ptr<TAutoObject> object = std::move(aCreation->Object);
    QString error = aCreation->Error;
    // A withdrawal that came while the creator ran turns a success into a refusal.
    if (error.isEmpty() && Withdrawn)
        error = QString::fromLatin1(SServerEnding);
    bool served = false;
    if (error.isEmpty() && !pending.ClientLeft) {
        TAutoObject* raw = object.get();
        // The id is set before the object is listed, so it is known during Initialize.
        raw->FId = aId;
        // Alive before Initialize lists it, so a release by the program that follows the
        // listing finds it.
        Objects.emplace(aId, TEntry{std::move(object), pending.Owner});
        ++Count;
        served = true;
        try {
            raw->Initialize();
        } catch (...) {
            error = ErrorText(std::current_exception());
            auto entry = Objects.find(aId);
            // The program may already have released the object during Initialize, so it is
            // destroyed only if this same object is still listed.
            if (entry != Objects.end() && entry->second.Object.get() == raw) {
                // Clearing the owner keeps DestroyEntry from dropping the client; the DropClient
                // below does that, since served is false.
                entry->second.Owner.clear(); // the reference of the creation drops below
                DestroyEntry(entry);
            }
            served = false;
        }
    }
    object.reset(); // an object refused or without a client is never served
    // A client that has left gets no reply.
    if (!pending.ClientLeft) {
        if (error.isEmpty())
            Reply(pending.Call, {QVariant::fromValue(QDBusObjectPath(
                                    QString::fromLatin1(ObjectPath(aId).c_str())))});
        else
            Error(pending.Call, ErrFailed, error);
    }
    // Returns the reference that AddClient took for this call. A client with one object already
    // goes from 2 back to 1.
    if (!served)
        DropClient(pending.Owner);
    CreateDone();
    // ClientGone ran CheckLastRelease while this creation was still pending, so the check is made
    // again now that it is over.
    if (pending.ClientLeft)
        CheckLastRelease();
}

void TAutomationServer::TImpl::HandleObjectCall(std::map<TAutoObjectId, TEntry>::iterator aEntry,
                                                const QDBusMessage& m) {
    const QString iface = m.interface();
    try {
        if ((iface.isEmpty() || iface == QLatin1String(TLB::ObjectInterface)) &&
            m.member() == QLatin1String(TLB::ReleaseMethod)) {
            // The reference belongs to the client that created the object.
            if (m.service() != aEntry->second.Owner) {
                Error(m, ErrAccessDenied,
                      QStringLiteral("Only the client that created the object can release it"));
                return;
            }
            // Destroys the object before replying, and aEntry is not valid afterwards.
            DestroyEntry(aEntry);
            Reply(m);
            CheckLastRelease();
            return;
        }
        if (iface == QLatin1String(PropertiesInterface)) {
            HandleProperties(*aEntry->second.Object, m);
            return;
        }
        Error(m, ErrUnknownMethod, QStringLiteral("No such method: ") + m.member());
    } catch (...) {
        Error(m, ErrFailed, ErrorText(std::current_exception()));
    }
}

void TAutomationServer::TImpl::HandleProperties(TAutoObject& aObject, const QDBusMessage& m) {
    const QVariantList args = m.arguments();
    const QString member = m.member();
    // The number of arguments each Properties method takes; 0 marks an unknown method.
    const size_t count = member == QLatin1String("Get")      ? 2
                         : member == QLatin1String("Set")    ? 3
                         : member == QLatin1String("GetAll") ? 1
                                                             : 0;
    if (count == 0) {
        Error(m, ErrUnknownMethod, QStringLiteral("No such method: ") + member);
        return;
    }
    // The interface name, and for Get and Set also the property name, must arrive as strings.
    if (static_cast<size_t>(args.size()) != count ||
        args[0].metaType() != QMetaType::fromType<QString>() ||
        (count > 1 && args[1].metaType() != QMetaType::fromType<QString>())) {
        Error(m, ErrInvalidArgs, QStringLiteral("Wrong arguments for ") + member);
        return;
    }
    const QString iface = args[0].toString();
    // An empty interface name means the object's own interface.
    if (!iface.isEmpty() && iface != QLatin1String(TLB::ObjectInterface)) {
        Error(m, ErrUnknownInterface, QStringLiteral("No such interface: ") + iface);
        return;
    }
    if (count == 1) {
        QVariantMap all;
        // GetAll answers a{sv} with both properties.
        all.insert(QLatin1String(TLB::ActiveProperty), aObject.Get_Active());
        all.insert(QLatin1String(TLB::PhoneNumberProperty), Q(aObject.Get_PhoneNumber()));
        Reply(m, {all});
        return;
    }
    const QString name = args[1].toString();
    const bool active = name == QLatin1String(TLB::ActiveProperty);
    const bool phone = name == QLatin1String(TLB::PhoneNumberProperty);
    if (!active && !phone) {
        Error(m, ErrUnknownProperty, QStringLiteral("No such property: ") + name);
        return;
    }
    if (count == 2) {
        const QVariant value =
            active ? QVariant(aObject.Get_Active()) : QVariant(Q(aObject.Get_PhoneNumber()));
        // Wrapping the value in QDBusVariant sends it as the v that Get declares.
        Reply(m, {QVariant::fromValue(QDBusVariant(value))});
        return;
    }
    if (phone) {
        Error(m, ErrPropertyReadOnly, QStringLiteral("PhoneNumber cannot be written"));
        return;
    }
    // The value arrives wrapped as a variant, and only a real boolean is accepted, so a string
    // such as "true" is refused.
    const QVariant value = qvariant_cast<QDBusVariant>(args[2]).variant();
    if (value.metaType() != QMetaType::fromType<bool>()) {
        Error(m, ErrInvalidArgs, QStringLiteral("Active takes a boolean"));
        return;
    }
    aObject.Set_Active(value.toBool());
    Reply(m);
}

void TAutomationServer::TImpl::DestroyEntry(std::map<TAutoObjectId, TEntry>::iterator aEntry) {
    // The entry is erased and Count lowered before the object is destroyed, so the object is no
    // longer listed when its destructor runs.
    std::unique_ptr<TAutoObject> object = std::move(aEntry->second.Object);
    const QString owner = aEntry->second.Owner;
    Objects.erase(aEntry);
    --Count;
    object.reset();
    // An empty owner means the caller has already settled that client's count.
    if (!owner.isEmpty())
        DropClient(owner);
}

bool TAutomationServer::TImpl::AddClient(const QString& aOwner) {
    // A known client only gains a reference; the first object for a name starts watching it.
    auto it = Clients.find(aOwner);
    if (it != Clients.end()) {
        ++it->second;
        return true;
    }
    // Watch first, then ask: a client that leaves in between is seen either way.
    Watcher->addWatchedService(aOwner);
    const QDBusReply<bool> there = Bus().interface()->isServiceRegistered(aOwner);
    // If the query itself fails, the reply is not valid and the client is assumed to be present.
    if (there.isValid() && !there.value()) {
        Watcher->removeWatchedService(aOwner);
        return false;
    }
    Clients[aOwner] = 1;
    return true;
}

void TAutomationServer::TImpl::DropClient(const QString& aOwner) {
    auto it = Clients.find(aOwner);
    // Each call drops one reference; at zero the client is forgotten and no longer watched.
    if (it == Clients.end() || --it->second > 0)
        return;
    Clients.erase(it);
    Watcher->removeWatchedService(aOwner);
}

void TAutomationServer::TImpl::ClientGone(const QString& aName) {
    // Names that own nothing are ignored.
    if (Clients.erase(aName) == 0)
        return;
    Watcher->removeWatchedService(aName);
    // A running creator cannot be stopped, so its creation is only flagged; FinishCreate then
    // discards the object and sends no reply.
    for (auto& pending : Pending)
        if (pending.second.Owner == aName)
            pending.second.ClientLeft = true;
    for (auto it = Objects.begin(); it != Objects.end();) {
        // The next iterator is taken first, because DestroyEntry invalidates it.
        auto next = std::next(it);
        if (it->second.Owner == aName) {
            it->second.Owner.clear(); // its client's references are gone already
            DestroyEntry(it);
        }
        it = next;
    }
    CheckLastRelease();
}

void TAutomationServer::TImpl::CheckLastRelease() {
    // Runs only when nothing is listed or pending and a callback was given.
    if (!Objects.empty() || !Pending.empty() || !LastRelease)
        return;
    try {
        LastRelease();
    } catch (...) {
        // The callback's exception goes to the application's handler, not into the event loop.
        HandleApplicationException();
    }
}

void TAutomationServer::TImpl::TearDown() {
    // Context exists only once Start has got that far; without it there is no thread to run on.
    if (Context) {
        OnThread([this] {
            // Set first, so any creation that finishes during teardown is refused.
            Withdrawn = true;
            // Each object is destroyed while the watcher still exists, since DropClient uses it.
            while (!Objects.empty())
                DestroyEntry(Objects.begin());
            QDBusConnection bus = Bus();
            bus.unregisterObject(QString::fromLatin1(TLB::ClassObjectPath),
                                 QDBusConnection::UnregisterTree);
            delete Watcher;
            Watcher = nullptr;
            delete BusObject;
            BusObject = nullptr;
            Clients.clear();
            LastRelease = nullptr;
            // Creations whose answer never came back (it could not be posted) are over.
            for (auto& p : Pending)
                if (p.second.Worker.joinable())
                    p.second.Worker.join();
            Pending.clear();
        });
    }
    if (Thread) {
        // The thread is quit and waited for before Context is deleted, since Context lives on that
        // thread.
        Thread->quit();
        Thread->wait();
    }
    Context.reset();
    Thread.reset();
    QDBusConnection::disconnectFromBus(ConnectionName);
    // Objects were destroyed above when Context existed; zeroing here makes the count correct in
    // every case.
    Count = 0;
}

// ---------------------------------------------------------------------------

TAutomationServer::TAutomationServer(TCreateAutoObject aCreate)
    : FImpl(std::make_unique<TImpl>(std::move(aCreate))) {}

TAutomationServer::~TAutomationServer() {
    try {
        // Stop may rethrow errors from the automation thread.
        Stop();
    } catch (...) {
        // Nothing may leave a destructor.
    }
}

bool TAutomationServer::Start(std::string* aReason) {
    TImpl& d = *FImpl;
    // A second Start while running does nothing and reports success.
    if (d.Running)
        return true;
    auto fail = [&](const std::string& aWhy) {
        if (aReason)
            *aReason = aWhy;
        return false;
    };
    if (!d.Create)
        return fail("No function makes the automation objects");
    if (!QCoreApplication::instance())
        return fail("Automation needs the application object");
    // E.g. the first Start in the process uses "kavu-automation-1" and the next uses
    // "kavu-automation-2".
    d.ConnectionName = QStringLiteral("kavu-automation-%1").arg(++GConnectionNumber);
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, d.ConnectionName);
    if (!bus.isConnected()) {
        // The error text is read before the connection is disconnected.
        const std::string why = bus.lastError().message().toStdString();
        QDBusConnection::disconnectFromBus(d.ConnectionName);
        return fail("No session bus: " + why);
    }
    d.Thread = std::make_unique<QThread>();
    d.Thread->setObjectName(QStringLiteral("automation"));
    d.Context = std::make_unique<QObject>();
    // Context is moved before the thread starts, so everything posted to it runs on the automation
    // thread.
    d.Context->moveToThread(d.Thread.get());
    d.Thread->start();
    std::string reason;
    // The bus object, the watcher and their signal connection are made on the automation thread,
    // which then owns them.
    d.OnThread([&] {
        d.Withdrawn = false;
        d.LastRelease = OnLastRelease;
        d.BusObject = new TImpl::TBusObject(d);
        d.Watcher =
            new QDBusServiceWatcher(QString(), bus, QDBusServiceWatcher::WatchForUnregistration);
        QObject::connect(d.Watcher, &QDBusServiceWatcher::serviceUnregistered, d.Context.get(),
                         [&d](const QString& aName) { d.Guarded([&] { d.ClientGone(aName); }); });
        // The class object is served before the name is taken, so a call that started the
        // program finds it.
        if (!bus.registerVirtualObject(QString::fromLatin1(TLB::ClassObjectPath), d.BusObject,
                                       QDBusConnection::SubPath)) {
            reason = std::string("Cannot serve the object path ") + TLB::ClassObjectPath;
            return;
        }
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> taken =
            bus.interface()->registerService(QString::fromLatin1(TLB::BusName),
                                             QDBusConnectionInterface::DontQueueService,
                                             QDBusConnectionInterface::DontAllowReplacement);
        if (!taken.isValid())
            reason = std::string("Cannot take the bus name ") + TLB::BusName + ": " +
                     taken.error().message().toStdString();
        else if (taken.value() != QDBusConnectionInterface::ServiceRegistered)
            reason = std::string("The bus name ") + TLB::BusName + " is held by another program";
        else if (StartGraceMs > 0)
            // Goes with the context should the server stop first.
            QTimer::singleShot(StartGraceMs, d.Context.get(),
                               [&d] { d.Guarded([&d] { d.CheckLastRelease(); }); });
    });
    if (!reason.empty()) {
        // Undoes every step that succeeded; Running stays false.
        d.TearDown();
        return fail(reason);
    }
    d.Running = true;
    return true;
}

bool TAutomationServer::Started() const noexcept {
    return FImpl->Running;
}

void TAutomationServer::Withdraw() {
    TImpl& d = *FImpl;
    if (!d.Running)
        return;
    d.OnThread([&d] {
        // Repeated calls do nothing more; objects already made stay served.
        if (d.Withdrawn)
            return;
        d.Withdrawn = true;
        d.Bus().unregisterService(QString::fromLatin1(TLB::BusName));
    });
}

void TAutomationServer::Stop() {
    TImpl& d = *FImpl;
    if (!d.Running)
        return;
    // The name is withdrawn first, so no new Create starts while Stop waits.
    Withdraw();
    {
        std::unique_lock<std::mutex> lock(d.PendingLock);
        // Each pending creation ends with CreateDone, which runs from FinishCreate on the
        // automation thread or from the worker when posting fails.
        d.PendingDone.wait(lock, [&d] { return d.PendingCount == 0; });
    }
    d.TearDown();
    d.Running = false;
}

// Releases an object whatever client owns it, dropping that client's reference; false if not
// running or the id is not listed.
bool TAutomationServer::ReleaseObject(TAutoObjectId aId) {
    TImpl& d = *FImpl;
    if (!d.Running)
        return false;
    bool found = false;
    d.OnThread([&] {
        auto it = d.Objects.find(aId);
        if (it == d.Objects.end())
            return;
        d.DestroyEntry(it);
        found = true;
    });
    return found;
}

int TAutomationServer::ObjectCount() const noexcept {
    return FImpl->Count;
}

std::string TAutomationServer::ObjectPath(TAutoObjectId aId) {
    // Builds the same form that ParseObjectPath accepts, e.g. id 12 gives the class path followed
    // by "/12".
    return std::string(TLB::ClassObjectPath) + "/" + std::to_string(aId);
}
