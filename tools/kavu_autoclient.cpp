// kavu_autoclient: another program's side of the client's automation, for the process tests.
//
//   kavu_autoclient ports N        N free TCP ports on 127.0.0.1 that the system chose, one a
//                                  line (each is free again when this ends)
//   kavu_autoclient client WAIT_MS creates one automation object on the session bus (the bus
//                                  starts the client when it is registered and not running),
//                                  waits at most WAIT_MS for its Active to read true, then
//                                  waits for a line (or the end) on its standard input and
//                                  releases the object
//
// The client's lines on the standard output: "object <path>", "active true" (or "active false"
// when the wait ran out; exit code 2), "phone <PhoneNumber>", "released". A failed call
// prints "error <name>: <message>" and ends with exit code 1.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/automation/TypeLibrary.h"
#include "tools/FreePorts.h"

namespace TLB = KAVUClnt_TLB;

namespace {

QString L(const char* S) {
    return QString::fromLatin1(S);
}

int FreePorts(int aCount) {
    try {
        for (uint16_t p : FreeLoopbackPorts(aCount))
            std::printf("%u\n", static_cast<unsigned>(p));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavu_autoclient: %s\n", e.what());
        return 1;
    }
    return 0;
}

struct TCaller {
    QDBusConnection Bus = QDBusConnection::sessionBus();
    int TimeoutMs;

    // The reply; an error is printed and ends the program.
    QDBusMessage Call(const QString& aPath, const char* aInterface, const char* aMember,
                      const QVariantList& aArgs = {}) {
        QDBusMessage m =
            QDBusMessage::createMethodCall(L(TLB::BusName), aPath, L(aInterface), L(aMember));
        m.setArguments(aArgs);
        const QDBusMessage r = Bus.call(m, QDBus::Block, TimeoutMs);
        if (r.type() != QDBusMessage::ReplyMessage) {
            std::printf("error %s: %s\n", qPrintable(r.errorName()), qPrintable(r.errorMessage()));
            std::exit(1);
        }
        return r;
    }
    QVariant Get(const QString& aPath, const char* aProperty) {
        const QDBusMessage r = Call(aPath, "org.freedesktop.DBus.Properties", "Get",
                                    {L(TLB::ObjectInterface), L(aProperty)});
        return r.arguments().isEmpty() ? QVariant()
                                       : qvariant_cast<QDBusVariant>(r.arguments()[0]).variant();
    }
};

int Client(int aWaitMs) {
    TCaller c{QDBusConnection::sessionBus(), aWaitMs};
    if (!c.Bus.isConnected()) {
        std::printf("error no session bus: %s\n", qPrintable(c.Bus.lastError().message()));
        return 1;
    }
    const QDBusMessage created =
        c.Call(L(TLB::ClassObjectPath), TLB::ClassInterface, TLB::CreateMethod);
    const QString path = qvariant_cast<QDBusObjectPath>(created.arguments().value(0)).path();
    std::printf("object %s\n", qPrintable(path));
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(aWaitMs);
    bool active = false;
    while (!(active = c.Get(path, TLB::ActiveProperty).toBool()) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("active %s\n", active ? "true" : "false");
    std::printf("phone %s\n", qPrintable(c.Get(path, TLB::PhoneNumberProperty).toString()));
    std::fflush(stdout);

    std::string line;
    std::getline(std::cin, line);
    c.Call(path, TLB::ObjectInterface, TLB::ReleaseMethod);
    std::printf("released\n");
    std::fflush(stdout);
    return active ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int n = argc > 2 ? std::atoi(argv[2]) : 0;
    if (argc == 3 && mode == "ports" && n > 0)
        return FreePorts(n);
    if (argc == 3 && mode == "client" && n > 0) {
        QCoreApplication app(argc, argv);
        return Client(n);
    }
    std::fprintf(stderr, "usage: kavu_autoclient ports N | kavu_autoclient client WAIT_MS\n");
    return 2;
}
