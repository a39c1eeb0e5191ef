// The real window in-process with a settings object of the test's own, raw HTTP helpers, a
// stand-in for the application's callback server, and bounded waits on the panes.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/AuxProj.h"
#include "framework/term/Terminal.h"
#include "framework/term/tests/PaneSupport.h"
#include "platform/core/CommandLine.h"
#include "platform/gui/Application.h"
#include "platform/gui/tests/BoxCapture.h"
#include "platform/http/tests/TestSupport.h"
#include "protocol/tests/FakePlatform.h"
#include "testserver/KAVUServerFrm.h"

namespace servertest {

constexpr int kWaitMs = 5000; // upper bound of every wait of these tests

using kavutest::Wire;
using kavutest::XMLHead;

using httptest::RawRequest;

// The header value of a raw answer ("" when absent) and its body.
inline std::string HeaderOf(const std::string& aAnswer, const std::string& aName) {
    TIdHeaderList h;
    const size_t end = aAnswer.find("\r\n\r\n");
    size_t pos = aAnswer.find("\r\n");
    while (pos != std::string::npos && pos < end) {
        const size_t next = aAnswer.find("\r\n", pos + 2);
        h.Add(aAnswer.substr(pos + 2, next - pos - 2));
        pos = next;
    }
    return h.Values(aName);
}
inline std::string BodyOf(const std::string& aAnswer) {
    const size_t end = aAnswer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : aAnswer.substr(end + 4);
}

using guitest::TBoxCapture;
using panetest::LinesOf;

// The application's callback server as far as the test messages need it: it records each
// post and answers with Status and Body.
class TCallbackTarget {
public:
    TCallbackTarget() : FServer(new TIdHTTPServer(nullptr)) {
        FServer->SetKeepAlive(true);
        FServer->AddBinding("127.0.0.1", 0);
        FProbe.Attach(*FServer);
        FServer->OnCommandGet = [this](TIdPeerThread&, TIdHTTPRequestInfo& rq,
                                       TIdHTTPResponseInfo& rs) {
            std::function<void()> hook;
            {
                std::lock_guard<std::mutex> g(FLock);
                hook = FHook;
            }
            if (hook)
                hook();
            std::lock_guard<std::mutex> g(FLock);
            FBodies.push_back(rq.Body());
            FHeaders.push_back(rq.RawHeaders().Text());
            FLines.push_back(rq.RawHTTPCommand());
            rs.SetResponseNo(FStatus);
            if (!FBody.empty()) {
                rs.SetContentType(FContentType);
                rs.SetContentText(FBody);
            }
        };
        FServer->Start();
    }
    ~TCallbackTarget() { FServer->BeforeDestruction(); }
    std::string Address() const {
        return "127.0.0.1:" + std::to_string(FServer->ActiveBindings().at(0).Port);
    }
    std::vector<std::string> Bodies() const {
        std::lock_guard<std::mutex> g(FLock);
        return FBodies;
    }
    std::vector<std::string> Headers() const {
        std::lock_guard<std::mutex> g(FLock);
        return FHeaders;
    }
    std::vector<std::string> RequestLines() const {
        std::lock_guard<std::mutex> g(FLock);
        return FLines;
    }

    // The local addresses the test server connected from, one per connection.
    std::vector<std::string> Peers() const {
        std::lock_guard<std::mutex> g(FProbe.Lock);
        return FProbe.Peers;
    }
    // Runs in the server's connection thread when a post has arrived, before it is answered.
    void SetHook(std::function<void()> aHook) {
        std::lock_guard<std::mutex> g(FLock);
        FHook = std::move(aHook);
    }

    int Connects() const { return FProbe.Connects.load(); }
    int Disconnects() const { return FProbe.Disconnects.load(); }
    // Ends the open connections, as an application that stops its callback server.
    void DropConnections() { FServer->TerminateConnections(); }

    // The answer to every post from now on.
    void SetAnswer(int aStatus, const std::string& aBody,
                   const std::string& aContentType = "text/xml charset=utf-8") {
        std::lock_guard<std::mutex> g(FLock);
        FStatus = aStatus;
        FBody = aBody;
        FContentType = aContentType;
    }

private:
    mutable std::mutex FLock;
    int FStatus = 200;
    std::string FBody, FContentType;
    std::vector<std::string> FBodies, FHeaders, FLines;
    std::function<void()> FHook;
    // Declared before the server: its connection threads use it until the server is freed.
    mutable httptest::TServerProbe FProbe;
    TComponentPtr<TIdHTTPServer> FServer;
};

class TServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        FSavedIni = IniFile;
        IniFile = &Ini;
        SetParams({"KAVUServer"});
        Form = std::make_unique<TForm1>();
    }
    void TearDown() override {
        Form.reset();
        IniFile = FSavedIni;
        SetParams({"KAVUServer"});
    }

    void Set(const std::string& aKey, const std::string& aValue) {
        Ini.WriteString("KAVU", aKey, aValue);
    }
    void Unset(const std::string& aKey) { Ini.DeleteKey("KAVU", aKey); }

    // Ticks "&Active" with the listener on 127.0.0.1 at a system-chosen port, unless the
    // test set its own bindings.
    void StartListener() {
        if (!Ini.ValueExists("KAVU", "GP_IP_XA_GP"))
            Set("GP_IP_XA_GP", "127.0.0.1:0");
        Form->Enabled->setChecked(true);
        ASSERT_TRUE(Form->HTTPServer().Active());
    }
    uint16_t Port(int aBinding = 0) const {
        return Form->HTTPServer().ActiveBindings().at(static_cast<size_t>(aBinding)).Port;
    }

    // Handles events until the pane shows exactly aLines after its first aSkip lines (at
    // most kWaitMs).
    ::testing::AssertionResult PaneShows(const TTerminal& aPane,
                                         const std::vector<std::string>& aLines, size_t aSkip = 0) {
        auto shown = [&] {
            std::vector<std::string> l = LinesOf(aPane);
            l.erase(l.begin(), l.begin() + static_cast<ptrdiff_t>(std::min(aSkip, l.size())));
            return l;
        };
        if (ProcessMessagesUntil([&] { return shown() == aLines; }, kWaitMs))
            return ::testing::AssertionSuccess();
        std::string text;
        for (const std::string& l : shown())
            text += "\n  [" + l + "]";
        return ::testing::AssertionFailure() << "the pane shows:" << text;
    }
    // Handles events until aDone holds (at most kWaitMs).
    template <class Pred> bool Eventually(Pred aDone) {
        return ProcessMessagesUntil(aDone, kWaitMs);
    }
    std::string Label() const { return Form->NumSentAndNick->text().toStdString(); }

    // Never written: a test's settings stay in memory.
    TMemIniFile Ini{"/nonexistent-kavu-test-dir/KAVUServer.INI"};
    std::unique_ptr<TForm1> Form;

private:
    TMemIniFile* FSavedIni = nullptr;
};

// A test server that opens sessions: the application's name, password, path and callback
// server are set, and raw posts go to that path.
class TSessionTest : public TServerTest {
protected:
    void SetUp() override {
        TServerTest::SetUp();
        Set("GP_PATH", "/GW");
        Set("User", "app");
        Set("Password", "secret");
        Set("XA_IP_GP_XA", Target.Address());
    }
    static std::string Post(const std::string& aBody, const std::string& aConnection = "keep-alive",
                            const std::string& aPath = "/GW") {
        return RawRequest("POST", aPath, aBody, "text/xml charset=utf-8", aConnection);
    }
    // A keep-alive connection (from aLocalIP when given) on which a hello opened the session.
    std::unique_ptr<httptest::TRawClient> OpenSession(const std::string& aLocalIP = "") {
        auto s = std::make_unique<httptest::TRawClient>(Port(), aLocalIP);
        EXPECT_TRUE(s->Send(Post(HelloRequest)));
        EXPECT_NE(s->ReadResponse().find("<ver>"), std::string::npos);
        EXPECT_TRUE(Form->SessionOpen());
        return s;
    }

    const std::string HelloRequest =
        Wire("command=\"hello\"", {"<name>app</name>", "<password>secret</password>"});
    const std::string InquireLink = Wire("command=\"inquire_link\"");
    TCallbackTarget Target;
};

} // namespace servertest
