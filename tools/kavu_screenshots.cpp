// kavu_screenshots: pictures of the programs' windows for the README, rendered offscreen.
//
//   kavu_screenshots FOLDER
//
// Runs the client and the test server in this one process, as run.sh starts them, with
// settings made for the run in a temporary folder, removed at the end: the client connects,
// sends an SMS and checks the link, the server posts the SMS back as a received one. Then it
// writes KAVUClnt.png (the client's window), KAVUClnt-setup.png (its settings dialog, as
// "Setup..." shows it before the connect) and KAVUServer.png (the test server's window) into
// FOLDER, each grabbed with QWidget::grab(). Run it inside a session bus of its own (the
// client serves its automation objects there), e.g. through scripts/screenshots.sh.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "client/KAVUClnt.h"
#include "client/KAVUClntF.h"
#include "client/dm_KAVU.h"
#include "framework/AuxStr.h"
#include "framework/term/Terminal.h"
#include "platform/core/CommandLine.h"
#include "platform/gui/Application.h"
#include "platform/protect/tests/TestConfigHome.h"
#include "testserver/KAVUServerFrm.h"
#include "tools/FreePorts.h"
#include "ui_KAVUClntF.h"

namespace {

constexpr int WaitMs = 10000;

// Handles events until the terminal pane shows at least aLines lines (or the bound).
void WaitLines(TTerminal* aPane, int aLines) {
    ProcessMessagesUntil([&] { return aPane->Lines().Count() >= aLines; }, WaitMs);
}

void Save(QWidget& aWidget, const std::string& aFile) {
    if (!aWidget.grab().save(QString::fromStdString(aFile)))
        throw Exception("Cannot write " + aFile);
    std::printf("%s\n", aFile.c_str());
}

std::string Settings() {
    const std::vector<uint16_t> ports = FreeLoopbackPorts(2);
    const std::string gp = "127.0.0.1:" + std::to_string(ports[0]);
    const std::string xa = "127.0.0.1:" + std::to_string(ports[1]);
    // One file serves both programs: section KAVU holds the same keys in mirrored roles. The
    // test server expects the password as it stands; the client takes a plain one too.
    return "[KAVU-Client]\nLogFile=NUL\nHttpLogFile=NUL\n"
           "[KAVU]\nGP_IP_XA_GP=" +
           gp + "\nGP_PATH=/kavu\nXA_IP_XA_GP=127.0.0.1\nUser=kavu\nPassword=screenshot\n" +
           "XA_IP_GP_XA=" + xa + "\nXA_PATH=/callback\nGP_IP_GP_XA=127.0.0.1\n" +
           "[KAVU-Save]\nMSISDN=+420603123456\nMessage=" +
           StrToHexStr("Hello from the external application") + "\nDeliveryReport=1\n";
}

int Run(int argc, char** argv, const std::string& aFolder) {
    // Nothing of this run lands in the user's folders, and the folder with the settings file
    // (which holds a password) goes however the run ends.
    const TTestConfigHome home;
    const std::string& tmp = home.Dir();
    const std::string ini = tmp + "/KAVU.INI";
    std::ofstream(ini) << Settings();
    SetParams({tmp + "/KAVUClnt", "-I:" + ini, "-A"});

    {
        TApplication app(argc, argv);
        ReportBoxesOnErrorOutputWhenOffscreen();
        TKAVUClntProgram client(argc, argv);
        client.CreateForms();
        Ui::TKAVUForm& f = KAVUForm->Form();
        auto serverWindow = std::make_unique<TForm1>();
        TForm1& server = *serverWindow;
        server.show();

        // The settings dialog, while "Setup..." shows it.
        bool dialogSaved = false;
        QTimer::singleShot(0, [&] {
            if (auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                try {
                    Save(*dlg, aFolder + "/KAVUClnt-setup.png");
                    dialogSaved = true;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "kavu_screenshots: %s\n", e.what());
                }
                dlg->reject();
            }
        });
        f.SetupButton->click();
        if (!dialogSaved)
            throw Exception("The settings dialog was not saved");

        f.ConnectButton->click();
        if (!KAVUDM->KAVUClient->Active())
            throw Exception("The client did not connect to the test server");
        f.Button3->click();      // Transmit: the SMS of the saved inputs
        f.Button4->click();      // Check conn.
        server.Button4->click(); // the SMS comes back as a received one
        WaitLines(f.Log1, 6);
        WaitLines(server.Log, 3);
        Save(*KAVUForm, aFolder + "/KAVUClnt.png");
        Save(server, aFolder + "/KAVUServer.png");

        f.DisconnectButton->click();
        serverWindow.reset();
        client.Shutdown();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kavu_screenshots FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    // The pictures look the same on every machine: offscreen, with the fonts installed.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    try {
        return Run(argc, argv, folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavu_screenshots: %s\n", e.what());
        return 1;
    }
}
