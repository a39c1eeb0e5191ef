// The client program and the test server in one process, as their start-ups make them, both
// reading the one settings object of the process.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/KAVUClnt.h"
#include "client/KAVUClntF.h"
#include "client/dm_KAVU.h"
#include "framework/AuxProj.h"
#include "platform/core/CommandLine.h"
#include "protocol/tests/FakePlatform.h"
#include "testserver/KAVUServerFrm.h"

namespace endtoend {

// The lines of a file, split at CR LF or LF, the empty ones left out.
inline std::vector<std::string> FileLines(const std::string& aName) {
    std::ifstream f(aName, std::ios::binary);
    std::vector<std::string> r;
    for (std::string line; std::getline(f, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            r.push_back(line);
    }
    return r;
}

// The entries of the client's application log file aName, each without its time stamp.
inline std::vector<std::string> AppLogEntries(const std::string& aName) {
    std::vector<std::string> r;
    for (const std::string& line : FileLines(aName))
        r.push_back(line.substr(line.find(')') + 1));
    return r;
}

// Lines for a failure message, one a line.
inline std::string Shown(const std::vector<std::string>& aLines) {
    std::string s;
    for (const std::string& l : aLines)
        s += "\n  [" + l + "]";
    return s;
}

class TBothProgramsTest : public ::testing::Test {
protected:
    // Starts the client program on the settings file aIni, its program file beside it, then
    // the test server's window with its listener running. Each end listens on a port of the
    // system's choice; once it listens, the settings name that port for the other end, which
    // reads them afterwards: the client at its open, the server at the hello (the engine's
    // callback server listens once its open is busy, before the hello).
    void StartBoth(const std::string& aIni) {
        SetParams({aIni.substr(0, aIni.rfind('/') + 1) + "KAVUClnt", "-I:" + aIni});
        int argc = 1;
        char arg0[] = "KAVUClnt";
        char* argv[] = {arg0, nullptr};
        Program = std::make_unique<TKAVUClntProgram>(argc, argv);
        Program->CreateForms();
        ASSERT_NE(KAVUForm, nullptr);
        Server = std::make_unique<TForm1>();
        Server->show();
        Server->Enabled->setChecked(true);
        ASSERT_TRUE(Server->HTTPServer().Active());

        Publish("GP_IP_XA_GP",
                "127.0.0.1:" + std::to_string(Server->HTTPServer().ActiveBindings().at(0).Port));
        kavutest::PublishCallbackPort(*KAVUDM->KAVUClient, [](const std::string& aAddress) {
            Publish("XA_IP_GP_XA", aAddress);
        });
    }

    void TearDown() override {
        // The session ends while the server still answers its by.
        if (KAVUDM) {
            try {
                KAVUDM->KAVUClient->Close();
            } catch (...) {
                ADD_FAILURE() << "the session did not close";
            }
        }
        Server.reset();
        if (Program)
            Program->Shutdown();
        Program.reset();
    }

    std::unique_ptr<TKAVUClntProgram> Program;
    std::unique_ptr<TForm1> Server;

private:
    static void Publish(const char* aKey, const std::string& aValue) {
        if (IniFile->ReadString("KAVU", aKey, "") != aValue)
            IniFile->WriteString("KAVU", aKey, aValue);
    }
};

} // namespace endtoend
