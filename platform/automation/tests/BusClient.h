// A program on the session bus that uses automation objects, for the tests of the
// automation server and of the programs that serve it: a bus connection of its own.
#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusVariant>

#include <gtest/gtest.h>

#include <atomic>

#include "platform/automation/TypeLibrary.h"

namespace automationtest {

namespace TLB = KAVUClnt_TLB;

constexpr int WaitMs = 10000; // bound of every wait

inline QString L(const char* S) {
    return QString::fromLatin1(S);
}

inline const QString PropertiesInterface = L("org.freedesktop.DBus.Properties");

class TBusClient {
public:
    TBusClient()
        : FName(QStringLiteral("test-client-%1").arg(++GCount)),
          FBus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, FName)) {}
    ~TBusClient() { Disconnect(); }
    TBusClient(const TBusClient&) = delete;
    TBusClient& operator=(const TBusClient&) = delete;

    bool Connected() const { return FBus.isConnected(); }
    QDBusConnection& Bus() { return FBus; }
    // Leaves the bus: the connection closes once no object refers to it any more.
    void Disconnect() {
        if (FGone)
            return;
        FBus = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(FName);
        FGone = true;
    }

    QDBusMessage Call(const QString& aPath, const QString& aInterface, const QString& aMember,
                      const QVariantList& aArgs = {}, const QString& aService = L(TLB::BusName)) {
        QDBusMessage m = QDBusMessage::createMethodCall(aService, aPath, aInterface, aMember);
        m.setArguments(aArgs);
        return FBus.call(m, QDBus::Block, WaitMs);
    }
    QDBusMessage CreateCall(const QString& aService = L(TLB::BusName)) {
        return Call(L(TLB::ClassObjectPath), L(TLB::ClassInterface), L(TLB::CreateMethod), {},
                    aService);
    }
    QDBusPendingCall CreateAsync() {
        return FBus.asyncCall(
            QDBusMessage::createMethodCall(L(TLB::BusName), L(TLB::ClassObjectPath),
                                           L(TLB::ClassInterface), L(TLB::CreateMethod)),
            WaitMs);
    }
    // The path of a new object; an error fails the test and gives an empty path.
    QString Create() { return PathOf(CreateCall()); }
    static QString PathOf(const QDBusMessage& aReply) {
        if (aReply.type() != QDBusMessage::ReplyMessage || aReply.arguments().size() != 1) {
            ADD_FAILURE() << "Create failed: " << aReply.errorName().toStdString() << ": "
                          << aReply.errorMessage().toStdString();
            return QString();
        }
        return qvariant_cast<QDBusObjectPath>(aReply.arguments()[0]).path();
    }
    QDBusMessage Get(const QString& aPath, const char* aProperty,
                     const QString& aService = L(TLB::BusName)) {
        return Call(aPath, PropertiesInterface, L("Get"), {L(TLB::ObjectInterface), L(aProperty)},
                    aService);
    }
    // The value of a property; an error fails the test.
    QVariant Value(const QString& aPath, const char* aProperty) {
        const QDBusMessage r = Get(aPath, aProperty);
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().size() != 1) {
            ADD_FAILURE() << "Get failed: " << r.errorMessage().toStdString();
            return QVariant();
        }
        return qvariant_cast<QDBusVariant>(r.arguments()[0]).variant();
    }
    QDBusMessage Set(const QString& aPath, const char* aProperty, const QVariant& aValue) {
        return Call(
            aPath, PropertiesInterface, L("Set"),
            {L(TLB::ObjectInterface), L(aProperty), QVariant::fromValue(QDBusVariant(aValue))});
    }
    QDBusMessage Release(const QString& aPath) {
        return Call(aPath, L(TLB::ObjectInterface), L(TLB::ReleaseMethod));
    }
    // A call that the automation thread serves (refusing it) once everything this client
    // sent before, and whatever that made the server do, has been served.
    void Sync() { Call(L(TLB::ClassObjectPath), L(TLB::ClassInterface), L("Sync")); }
    // Whether a program holds the server's bus name.
    bool NameHasOwner() {
        const QDBusReply<bool> r = FBus.interface()->isServiceRegistered(L(TLB::BusName));
        return r.isValid() && r.value();
    }

private:
    static inline std::atomic<int> GCount{0};
    QString FName;
    QDBusConnection FBus;
    bool FGone = false;
};

inline bool IsReply(const QDBusMessage& m) {
    return m.type() == QDBusMessage::ReplyMessage;
}

inline std::string ErrorOf(const QDBusMessage& m) {
    return m.type() == QDBusMessage::ErrorMessage ? m.errorName().toStdString() : "(no error)";
}

} // namespace automationtest
