/*
 * Scripted platform behind the tests. The listener's handler records each request and takes the
 * next queued answer, or a default one built with Message. On a hello it may connect back to the
 * engine, either inline or through a worker thread woken by FConnectDue. FLock guards the
 * requests, the answers and the stop and connect flags, and it pairs with FChanged, which the Wait
 * helpers use. FCallbackLock serialises every use of the callback client by the handler, the
 * worker and PostCallback. The destructor stops the worker, then joins the handlers, then
 * disconnects the callback.
 */
#include "protocol/tests/FakePlatform.h"

#include <chrono>

#include "protocol/KAVURoutines.h"
#include "protocol/KAVUXML.h"

namespace kavutest {

std::string Message(const std::string& aCommand,
                    const std::vector<std::pair<std::string, std::string>>& aElements,
                    const std::string& aTypeName, const std::string& aTypeValue) {
    TKAVUXML m;
    m.Command = aCommand;
    m.TypeName = aTypeName;
    m.TypeValue = aTypeValue;
    // Each value goes through Escape before SetValue; the elements keep the given order.
    for (const auto& [name, value] : aElements)
        m.SetValue(name, TKAVUXML::Escape(value));
    return m.Data();
}

TFakePlatform::TFakePlatform()
    : FCallback(new TIdHTTP(nullptr)), FServer(new TIdHTTPServer(nullptr)) {
    FServer->SetKeepAlive(true);
    FServer->SetServerSoftware("Fake platform");
    FServer->OnCommandGet = [this](TIdPeerThread&, TIdHTTPRequestInfo& ARequestInfo,
                                   TIdHTTPResponseInfo& AResponseInfo) {
        Handle(ARequestInfo, AResponseInfo);
    };
    // The notify runs under FLock, so a waiter that checks its predicate under FLock cannot miss
    // this change.
    FServer->OnConnect = [this](TIdPeerThread&) {
        ++FConnects;
        std::lock_guard<std::mutex> g(FLock);
        FChanged.notify_all();
    };
    FServer->OnDisconnect = [this](TIdPeerThread&) {
        ++FDisconnects;
        std::lock_guard<std::mutex> g(FLock);
        FChanged.notify_all();
    };
    FCallback->SetReadTimeout(kWaitMs);
    FCallback->SetConnectTimeout(kWaitMs);
    FCallback->Request().SetAccept("text/xml");
    FCallback->Request().SetAcceptCharset("utf-8");
    FCallback->Request().SetUserAgent("Fake platform");
    // The worker starts last, once every member it uses is set.
    FWorker = std::thread([this] { CallbackWorker(); });
}

TFakePlatform::~TFakePlatform() {
    {
        std::lock_guard<std::mutex> g(FLock);
        // Setting FStopping under FLock makes the worker return and ends any handler's DelayMs
        // wait early.
        FStopping = true;
    }
    FChanged.notify_all();
    FWorkerWake.notify_all();
    // The worker is joined before the server goes, since its ConnectCallback uses the callback
    // client.
    FWorker.join();
    FServer->BeforeDestruction(); // joins the handlers, which may still use the callback
    std::lock_guard<std::mutex> g(FCallbackLock);
    FCallback->Disconnect();
}

void TFakePlatform::Start() {
    FServer->ClearBindings();
    // Port 0: the system chooses the port, read back through ActiveBindings.
    FServer->AddBinding(ListenIP, 0);
    FServer->SetSSLOptions(ListenerSSL);
    FServer->Start();
}

void TFakePlatform::Stop() {
    FServer->Stop();
}

uint16_t TFakePlatform::Port() const {
    // at(0) throws std::out_of_range when nothing is bound (before Start).
    return FServer->ActiveBindings().at(0).Port;
}

std::string TFakePlatform::Address() const {
    return ListenIP + ":" + std::to_string(Port());
}

void TFakePlatform::Push(const TScriptedAnswer& aAnswer) {
    std::lock_guard<std::mutex> g(FLock);
    FAnswers.push_back(aAnswer);
}

void TFakePlatform::PushStatus(int aStatus, const std::string& aBody) {
    TScriptedAnswer a;
    a.Status = aStatus;
    a.Body = aBody;
    Push(a);
}

namespace {

// The message's command ("" when the body is not a message). The root's attribute as the
// codec writes it is taken as it stands; anything else goes through the codec.
std::string CommandOf(const std::string& aBody) {
    // Fast path: an attribute with no &, < or > between its quotes is taken verbatim, so <message
    // command="hello"> gives "hello".
    static const std::string root = "<message command=\"";
    const size_t p = aBody.find(root);
    // end is npos when the root text is absent, which sends the body to the codec.
    const size_t end = p == std::string::npos ? p : aBody.find('"', p + root.size());
    // find_first_of gives npos, which is greater than end, when no such character occurs; an
    // earlier one means the value needs unescaping.
    if (end != std::string::npos && aBody.find_first_of("&<>", p + root.size()) > end)
        return aBody.substr(p + root.size(), end - p - root.size());
    try {
        TKAVUXML m;
        m.SetData(aBody);
        return m.Command;
    } catch (...) {
        return std::string(); // not a message: the default answer is a nak
    }
}

} // namespace

TScriptedAnswer TFakePlatform::DefaultAnswer(const std::string& aCommand) const {
    TScriptedAnswer a;
    if (aCommand == "hello") {
        a.Body = Message("hello_rsp", {{"err_code", "0"}, {"id", HelloId}, {"ver", HelloVer}});
    } else if (aCommand == "by") {
        a.Body = Message("by_rsp", {{"err_code", "0"}});
    } else if (aCommand == "inquire_link") {
        // Built once on first use and shared by every instance; C++ makes a local static's
        // initialisation thread safe.
        static const std::string inqRsp = Message("inq_rsp"); // the benchmark's answer
        a.Body = inqRsp;
    } else {
        a.Body = Message("nak", {{"err_code", "1"}, {"err_desc", "Not scripted"}});
    }
    return a;
}

void TFakePlatform::Handle(TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo) {
    const std::string body = ARequestInfo.Body();
    // The command is parsed before FLock is taken.
    const std::string command = CommandOf(body);

    TScriptedAnswer answer;
    {
        std::lock_guard<std::mutex> g(FLock);
        // With Record off, nothing is kept, but FRequestCount still counts every request, so
        // WaitRequests works either way.
        if (Record) {
            TRecordedRequest r;
            r.Line = ARequestInfo.RawHTTPCommand();
            r.Headers = ARequestInfo.RawHeaders();
            r.Body = body;
            r.Command = command;
            r.PeerIP = ARequestInfo.RemoteIP();
            FRequests.push_back(std::move(r));
        }
        ++FRequestCount;
        // A queued answer is used whatever the command, so scripts must follow the order of the
        // requests.
        if (!FAnswers.empty()) {
            answer = FAnswers.front();
            FAnswers.pop_front();
        } else {
            answer = DefaultAnswer(command);
        }
    }
    FChanged.notify_all();

    if (command == "hello") {
        // cbBeforeAnswer connects synchronously, so OnHello already sees the connection.
        if (ConnectBack == TConnectBack::cbBeforeAnswer)
            ConnectCallback();
        if (OnHello)
            OnHello();
        // cbAfterAnswer only flags the connect and wakes the worker, so the handler goes on to
        // answer without waiting.
        if (ConnectBack == TConnectBack::cbAfterAnswer) {
            {
                std::lock_guard<std::mutex> g(FLock);
                FConnectDue = true;
            }
            FWorkerWake.notify_all();
        }
    }

    if (OnRequest)
        OnRequest(command);

    // The wait ends after DelayMs or as soon as the destructor sets FStopping.
    if (answer.DelayMs > 0) {
        std::unique_lock<std::mutex> l(FLock);
        FChanged.wait_for(l, std::chrono::milliseconds(answer.DelayMs),
                          [this] { return FStopping; });
    }
    AResponseInfo.SetResponseNo(answer.Status);
    // An empty body leaves the content type and text unset.
    if (!answer.Body.empty()) {
        AResponseInfo.SetContentType(answer.ContentType);
        AResponseInfo.SetContentText(answer.Body);
    }
    if (answer.CloseConnection)
        AResponseInfo.SetCloseConnection(true);
}

void TFakePlatform::CallbackWorker() {
    std::unique_lock<std::mutex> l(FLock);
    for (;;) {
        // Holding the lock, the predicate covers spurious wakes and a flag set before the wait.
        FWorkerWake.wait(l, [this] { return FStopping || FConnectDue; });
        if (FStopping)
            return;
        // Several hellos before the worker wakes collapse into one connect.
        FConnectDue = false;
        // FLock is released around the connect, because ConnectCallbackLocked takes FLock to
        // notify and the handler needs it meanwhile.
        l.unlock();
        ConnectCallback();
        l.lock();
    }
}

bool TFakePlatform::ConnectCallbackLocked() {
    // Without a target, an existing connection is left untouched.
    if (!CallbackTarget)
        return false;
    std::string target = CallbackTarget();
    // rfind splits at the last colon, into the host and the port.
    size_t colon = target.rfind(':');
    if (colon == std::string::npos)
        return false;
    FCallback->Disconnect();
    FCallback->SetHost(target.substr(0, colon));
    // stoi throws on a non-numeric port; ConnectCallback turns that into false.
    FCallback->SetPort(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    FCallback->SetSSLOptions(CallbackSSL);
    FCallback->Connect();
    // Counted only when Connect returned without throwing.
    ++FCallbackConnects;
    {
        std::lock_guard<std::mutex> g(FLock);
        FChanged.notify_all();
    }
    return true;
}

bool TFakePlatform::ConnectCallback() {
    std::lock_guard<std::mutex> g(FCallbackLock);
    try {
        return ConnectCallbackLocked();
    } catch (...) {
        return false;
    }
}

void TFakePlatform::DisconnectCallback() {
    std::lock_guard<std::mutex> g(FCallbackLock);
    FCallback->Disconnect();
}

TCallbackAnswer TFakePlatform::PostCallback(const std::string& aBody,
                                            const TCallbackPost& aOptions) {
    std::lock_guard<std::mutex> g(FCallbackLock);
    TCallbackAnswer r;
    TStringStream source(aBody), answer;
    try {
        // An unconnected client connects first; with no target the post ends with an Error.
        if (!FCallback->Connected() && !ConnectCallbackLocked()) {
            r.Error = "No callback target";
            return r;
        }
        TIdHTTPRequest& rq = FCallback->Request();
        rq.SetContentType(aOptions.ContentType);
        rq.SetConnection(aOptions.Connection);
        // Custom headers are cleared on each post, so those of an earlier post do not carry over.
        rq.CustomHeaders().Clear();
        for (const std::string& h : aOptions.Headers)
            rq.CustomHeaders().Add(h);
        // The scheme follows CallbackSSL; the host and port come from the current connection.
        const std::string url = std::string(CallbackSSL.UseTls() ? "https://" : "http://") +
                                FCallback->Host() + ":" + std::to_string(FCallback->Port()) +
                                (aOptions.Path.empty() ? CallbackPath : aOptions.Path);
        try {
            FCallback->Post(url, source, answer);
        } catch (const EHttpError&) {
            // An HTTP error that carries a response code is kept as an answer; code 0 means none
            // came, and it is rethrown into Error.
            if (FCallback->Response().ResponseCode() == 0)
                throw;
        }
    } catch (const Exception& e) {
        r.Error = e.Message();
        return r;
    }
    r.Status = FCallback->Response().ResponseCode();
    r.StatusLine = FCallback->Response().ResponseText();
    r.Headers = FCallback->Response().RawHeaders();
    r.Body = answer.DataString();
    return r;
}

std::vector<TRecordedRequest> TFakePlatform::Requests() const {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests;
}

int TFakePlatform::RequestCount() const {
    std::lock_guard<std::mutex> g(FLock);
    return FRequestCount;
}

TRecordedRequest TFakePlatform::Request(int aIndex) const {
    std::lock_guard<std::mutex> g(FLock);
    // at throws std::out_of_range for an index outside the recorded requests.
    return FRequests.at(static_cast<size_t>(aIndex));
}

bool TFakePlatform::WaitRequests(int aCount) {
    // The predicate is checked under FLock inside WaitChanged.
    return WaitChanged([&] { return FRequestCount >= aCount; });
}

bool TFakePlatform::WaitDisconnects(int aCount) {
    return WaitChanged([&] { return FDisconnects.load() >= aCount; });
}

bool TFakePlatform::WaitCallbackConnects(int aCount) {
    return WaitChanged([&] { return FCallbackConnects.load() >= aCount; });
}

void TFakePlatform::DropConnections() {
    FServer->TerminateConnections();
}

} // namespace kavutest
