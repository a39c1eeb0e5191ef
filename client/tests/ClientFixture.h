// The client program in-process: its settings in a temporary folder, the data module and the
// main window created as the program creates them, and a scripted platform on loopback.
#pragma once

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "client/KAVUClnt.h"
#include "client/KAVUClntF.h"
#include "client/KAVUsetdg.h"
#include "client/dm_KAVU.h"
#include "framework/AuxProj.h"
#include "platform/core/CommandLine.h"
#include "platform/gui/Application.h"
#include "platform/gui/QtText.h"
#include "platform/gui/StatusBar.h"
#include "platform/gui/tests/BoxCapture.h"
#include "platform/protect/tests/TestConfigHome.h"
#include "protocol/tests/FakePlatform.h"
#include "ui_KAVUClntF.h"
#include "ui_KAVUsetdg.h"

namespace clienttest {

using kavutest::kWaitMs;

inline std::string ReadFile(const std::string& aName) {
    std::ifstream f(aName, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& aName, const std::string& aText) {
    std::ofstream(aName, std::ios::binary) << aText;
}

// Lines of a text split at CR LF or LF, the empty ones left out.
inline std::vector<std::string> SplitLines(const std::string& aText) {
    std::vector<std::string> r;
    std::string line;
    for (char c : aText) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                r.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        r.push_back(line);
    return r;
}

class TClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key of the protected password and the automation service file stay in here.
        Dir = Home.Dir();
        IniName = Dir + "/KAVUClnt.INI";
        AppLogName = Dir + "/app.log";
        HttpLogName = Dir + "/http.log";
        Port.Serve(Platform);
        // The platform's hook is set once, before it starts; tests change what it calls.
        Platform.OnRequest = [this](const std::string& aCommand) {
            std::function<void(const std::string&)> f;
            {
                std::lock_guard<std::mutex> g(FLock);
                f = FOnRequest;
            }
            if (f)
                f(aCommand);
        };
        Platform.Start();
    }

    // Runs in the platform's thread for every request received.
    void OnRequest(std::function<void(const std::string&)> aHook) {
        std::lock_guard<std::mutex> g(FLock);
        FOnRequest = std::move(aHook);
    }

    void TearDown() override {
        Stop();
        Platform.Stop();
    }

    // The settings the tests start from: the platform's address, the log files of the
    // folder and waits that fit the tests; aExtra adds lines to both sections' ends.
    std::string StandardIni(const std::string& aClientExtra = "",
                            const std::string& aKAVUExtra = "") const {
        return "[KAVU-Client]\r\nLogFile=" + AppLogName + "\r\nHttpLogFile=" + HttpLogName +
               "\r\nGPHTTPConnectionTimeout=" + std::to_string(kWaitMs) +
               "\r\nHTTPReadTimeout=" + std::to_string(kWaitMs) + "\r\n" + aClientExtra +
               "[KAVU]\r\nGP_IP_XA_GP=" + Platform.Address() +
               "\r\nGP_PATH=/gw\r\nXA_IP_GP_XA=127.0.0.1:0\r\nXA_PATH=/cb\r\nUser=app\r\n" +
               aKAVUExtra;
    }

    // Starts the program with the settings file as it stands (none when never written).
    void Start() {
        Launch();
        ShowForms();
    }
    // The start-up up to the windows, with the switches aArgs after the settings file's.
    void Launch(const std::vector<std::string>& aArgs = {}) {
        std::vector<std::string> params{Dir + "/KAVUClnt", "-I:" + IniName};
        params.insert(params.end(), aArgs.begin(), aArgs.end());
        SetParams(params);
        int argc = 1;
        char arg0[] = "KAVUClnt";
        char* argv[] = {arg0, nullptr};
        Program = std::make_unique<TKAVUClntProgram>(argc, argv);
    }
    // The rest of the start-up: the data module and the main window.
    void ShowForms() {
        Program->CreateForms();
        ASSERT_NE(KAVUDM, nullptr);
        ASSERT_NE(KAVUForm, nullptr);
        // The log files from the start, not only from the first open.
        KAVUDM->Logger->SetLogFile(AppLogName);
        KAVUDM->HTTPLogger->SetLogFile(HttpLogName);
        // The engine publishes its callback port for the platform once its server listens.
        Port.Watch(*KAVUDM->KAVUClient);
    }
    void Stop() {
        if (Program)
            Program->Shutdown();
        Program.reset();
    }
    void Restart() {
        Stop();
        Start();
    }

    TKAVUDM& DM() { return *KAVUDM; }
    TKAVUClient& Engine() { return *KAVUDM->KAVUClient; }
    Ui::TKAVUForm& F() { return KAVUForm->Form(); }

    // Presses "&Connect" and expects the session to be open.
    void Connect() {
        F().ConnectButton->click();
        ASSERT_TRUE(Engine().Active()) << ReadFile(AppLogName);
    }

    // The application log's entries, each without its time stamp.
    std::vector<std::string> AppLog() const {
        std::vector<std::string> r;
        for (std::string line : SplitLines(ReadFile(AppLogName))) {
            const size_t p = line.find(')');
            r.push_back(p == std::string::npos ? line : line.substr(p + 1));
        }
        return r;
    }
    // The entries written since the last call.
    std::vector<std::string> NewAppLog() {
        std::vector<std::string> all = AppLog();
        std::vector<std::string> r(all.begin() + std::min(FSeen, all.size()), all.end());
        FSeen = all.size();
        return r;
    }
    // Handles events until the application log holds aLine (at most kWaitMs).
    bool WaitAppLog(const std::string& aLine) {
        return ProcessMessagesUntil(
            [&] {
                for (const std::string& l : AppLog())
                    if (l == aLine)
                        return true;
                return false;
            },
            kWaitMs);
    }
    std::vector<std::string> Commands() const {
        std::vector<std::string> r;
        for (const kavutest::TRecordedRequest& q : Platform.Requests())
            r.push_back(q.Command);
        return r;
    }

    TTestConfigHome Home; // first: the folder outlives everything that writes into it
    std::string Dir, IniName, AppLogName, HttpLogName;
    kavutest::TCallbackPort Port;
    kavutest::TFakePlatform Platform;
    std::unique_ptr<TKAVUClntProgram> Program;

private:
    std::mutex FLock;
    std::function<void(const std::string&)> FOnRequest;
    size_t FSeen = 0;
};

} // namespace clienttest
