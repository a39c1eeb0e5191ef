// The settings dialog: what it shows, what OK writes, Cancel, and the protected password.
#include <algorithm>

#include <QClipboard>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QTest>

#include "client/tests/ClientFixture.h"
#include "platform/protect/Protect.h"

using namespace clienttest;
using guitest::TBoxCapture;

namespace {

// Each test writes its own settings file before calling Start or Restart.
class SetupDialogTest : public TClientTest {
protected:
    // Presses "&Setup..."; aAct runs on the dialog once it is shown, then OK or Cancel closes
    // it. A dialog that never shows is closed after kWaitMs and the test fails.
    void RunSetup(const std::function<void(Ui::TKAVUSetupDlg&, TKAVUSetupDlg&)>& aAct, bool aOK) {
        // The dialog is modal, so the click does not return until it closes. A 5 ms timer
        // therefore polls from inside the dialog's event loop. The flag makes sure aAct runs once
        // even if the timer fires again before the dialog closes.
        bool acted = false;
        QTimer poll;
        const int64_t deadline = MonotonicMs() + kWaitMs;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dlg = dynamic_cast<TKAVUSetupDlg*>(QApplication::activeModalWidget());
            // This acts only on a visible setup dialog that is the active modal widget.
            if (dlg && dlg->isVisible() && !acted) {
                acted = true;
                aAct(dlg->Form(), *dlg);
                (aOK ? dlg->Form().OKBtn : dlg->Form().CancelBtn)->click();
            } else if (MonotonicMs() > deadline) {
                if (QWidget* w = QApplication::activeModalWidget())
                    w->close();
            }
        });
        poll.start(5);
        F().SetupButton->click();
        // poll is destroyed on return, which stops the polling.
        EXPECT_TRUE(acted);
    }
    static std::string Text(QLineEdit* aEdit) { return StrOf(aEdit->text()); }
    static std::string Value(const char* aSection, const char* aKey) {
        return IniFile->ReadString(aSection, aKey, "<none>");
    }
};

// With no settings file, the dialog shows the built-in defaults, and OK writes them all out,
// including an empty password in protected form.
TEST_F(SetupDialogTest, WithoutASettingsFileTheDefaultsAreShownAndWrittenOnOK) {
    Start();
    RunSetup(
        [&](Ui::TKAVUSetupDlg& d, TKAVUSetupDlg& dlg) {
            EXPECT_EQ(StrOf(dlg.windowTitle()), "Setings (" + IniName + ")");
            EXPECT_EQ(Text(d.HTTPLogFile), "NUL");
            EXPECT_EQ(Text(d.LogFile), "NUL");
            EXPECT_EQ(Text(d.ReconnectTimeout), "60");
            EXPECT_EQ(Text(d.InquireLinkTimeout), "60");
            EXPECT_EQ(Text(d.ReadTimeout), "5000");
            EXPECT_EQ(Text(d.ConnectTimeout), "5000");
            EXPECT_EQ(Text(d.CallbackTimeout), "5000");
            for (QLineEdit* e : d.KAVU->findChildren<QLineEdit*>())
                EXPECT_EQ(Text(e), "") << e->objectName().toStdString();
            EXPECT_EQ(d.GP_SSL_METHOD->currentText(), "no SSL");
            EXPECT_EQ(d.XA_SSL_METHOD->currentText(), "no SSL");
            EXPECT_EQ(d.Password->echoMode(), QLineEdit::Password);
        },
        true);
    const std::string file = ReadFile(IniName);
    // This checks the order in which OK writes the client keys, one key per line.
    EXPECT_NE(file.find("[KAVU-Client]\nLogFile=NUL\nHttpLogFile=NUL\nReconnectTimeout=60\n"
                        "InquireLinkTimeout=60\nHttpReadTimeout=5000\nHttpConnectTimeout=5000\n"
                        "GPHTTPConnectionTimeout=5000\n"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("[KAVU]\nUser=\nPassword=KAVUPROT1:"), std::string::npos) << file;
    EXPECT_NE(file.find("\nGP_SSL_METHOD=0\n"), std::string::npos);
    EXPECT_NE(file.find("\nXA_SSL_ROOT_CRT=\n"), std::string::npos);
    // The session waits the engine's own 3000 ms until OK has stored 5000.
    EXPECT_EQ(Engine().GPHTTPConnectionTimeout(), 3000);
}

// A stored method outside the list is clamped. 7 becomes the last entry, index 4. A negative value
// or a non-number becomes 0. OK writes back the clamped index.
TEST_F(SetupDialogTest, MethodsAreClampedIntoTheList) {
    const struct {
        const char* Stored;
        const char* Shown;
        int32_t Written;
    } cases[] = {
        {"7", "TLS v.1", 4}, {"-3", "no SSL", 0}, {"x", "no SSL", 0}, {"2", "SSL v.23", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Stored);
        WriteFile(IniName, std::string("[KAVU]\nGP_SSL_METHOD=") + c.Stored + "\n");
        Restart();
        RunSetup([&](Ui::TKAVUSetupDlg& d,
                     TKAVUSetupDlg&) { EXPECT_EQ(StrOf(d.GP_SSL_METHOD->currentText()), c.Shown); },
                 true);
        EXPECT_EQ(IniFile->ReadInteger("KAVU", "GP_SSL_METHOD", -9), c.Written);
        Stop();
    }
}

// With Cancel, the file stays byte for byte the same, and the loaded settings keep the old user
// and gain no client keys.
TEST_F(SetupDialogTest, CancelChangesNothing) {
    WriteFile(IniName, StandardIni());
    Start();
    const std::string before = ReadFile(IniName);
    RunSetup(
        [&](Ui::TKAVUSetupDlg& d, TKAVUSetupDlg&) {
            d.User->setText("someone");
            d.ReconnectTimeout->setText("5");
            d.XA_SSL_METHOD->setCurrentIndex(3);
        },
        false);
    EXPECT_EQ(ReadFile(IniName), before);
    EXPECT_EQ(Value("KAVU", "User"), "app");
    EXPECT_EQ(Value("KAVU-Client", "ReconnectTimeout"), "<none>");
}

// Keys are found regardless of letter case, and OK rewrites them on their own lines rather than
// adding new ones. The section header keeps its spelling, and a key the dialog does not own stays
// in place. SameText ignores case, so the written key's spelling is not pinned.
TEST_F(SetupDialogTest, KeysInAnotherLetterCaseAreOverwrittenInPlace) {
    WriteFile(IniName, "[kavu]\nuser=old\nGp_Path=/x\nOther=kept\n[kavu-client]\nlogfile=a.log\n");
    Start();
    RunSetup(
        [&](Ui::TKAVUSetupDlg& d, TKAVUSetupDlg&) {
            EXPECT_EQ(Text(d.User), "old");
            EXPECT_EQ(Text(d.GP_PATH), "/x");
            EXPECT_EQ(Text(d.LogFile), "a.log");
            d.User->setText("new");
        },
        true);
    const std::vector<std::string> lines = SplitLines(ReadFile(IniName));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[kavu]");
    EXPECT_EQ(SameText(lines[1], "user=new"), true) << lines[1];
    EXPECT_EQ(SameText(lines[2], "gp_path=/x"), true) << lines[2];
    EXPECT_EQ(lines[3], "Other=kept");
}

// Whatever the password's form in the file, the field shows it as plain text, masked with one '*'
// per character. OK stores it protected, and the plain text must appear nowhere in the file.
TEST_F(SetupDialogTest, ThePasswordIsShownMaskedAndStoredProtected) {
    const std::string protectedValue = ProtectPassword("old secret");
    const struct {
        const char* Name;
        std::string Stored;
        std::string Shown;
        std::string Typed; // empty: left as shown
        std::string Plain;
    } cases[] = {
        {"plain in the file", "plain pw", "plain pw", "", "plain pw"},
        {"protected in the file", protectedValue, "old secret", "", "old secret"},
        {"typed anew", protectedValue, "old secret", "brand new", "brand new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFile(IniName, "[KAVU]\nPassword=" + c.Stored + "\n");
        Restart();
        RunSetup(
            [&](Ui::TKAVUSetupDlg& d, TKAVUSetupDlg&) {
                EXPECT_EQ(Text(d.Password), c.Shown);
                EXPECT_EQ(StrOf(d.Password->displayText()), std::string(c.Shown.size(), '*'));
                if (!c.Typed.empty())
                    d.Password->setText(QStr(c.Typed));
            },
            true);
        const std::string stored = Value("KAVU", "Password");
        EXPECT_TRUE(IsProtectedPassword(stored)) << stored;
        EXPECT_EQ(UnprotectPassword(stored), c.Plain);
        EXPECT_EQ(ReadFile(IniName).find(c.Plain), std::string::npos);
        Stop();
    }
}

TEST_F(SetupDialogTest, AnUnreadablePasswordIsKeptUntilOneIsTyped) {
    std::string damaged = ProtectPassword("s3cret");
    // One character near the end is swapped for a different letter, so the protected value can no
    // longer be read.
    damaged[damaged.size() - 8] = damaged[damaged.size() - 8] == 'A' ? 'B' : 'A';
    WriteFile(IniName, "[KAVU]\nPassword=" + damaged + "\n");
    Start();
    RunSetup(
        [&](Ui::TKAVUSetupDlg& d, TKAVUSetupDlg&) {
            // The unreadable password is not shown. The field stays empty, with a placeholder.
            EXPECT_EQ(Text(d.Password), "");
            EXPECT_FALSE(d.Password->placeholderText().isEmpty());
        },
        true);
    // OK without typing keeps the stored value exactly as it was.
    EXPECT_EQ(Value("KAVU", "Password"), damaged);
    RunSetup([&](Ui::TKAVUSetupDlg& d, TKAVUSetupDlg&) { d.Password->setText("typed"); }, true);
    EXPECT_EQ(UnprotectPassword(Value("KAVU", "Password")), "typed");
}

// Line breaks that are pasted or typed through an input method are removed in every line edit. The
// pasted text therefore joins the shown value as a single "v..." run and can never add a key line
// to the file.
TEST_F(SetupDialogTest, LineBreaksNeverReachTheSettings) {
    WriteFile(IniName, StandardIni());
    Start();
    const std::string added = "vXA_IP_GP_XA=10.9.9.9:1";
    std::vector<std::string> shown;
    RunSetup(
        [&](Ui::TKAVUSetupDlg& d, TKAVUSetupDlg& dlg) {
            for (QLineEdit* e : dlg.findChildren<QLineEdit*>()) {
                // Pasted after the value shown, then a line break typed through an input
                // method.
                const std::string before = Text(e);
                e->end(false);
                QGuiApplication::clipboard()->setText("v\r\nXA_IP_GP_XA=10.9.9.9:1\n");
                // The CR and LF inside the pasted text must not reach the field.
                QTest::keySequence(e, QKeySequence::Paste);
                QInputMethodEvent typed;
                typed.setCommitString("\n");
                QCoreApplication::sendEvent(e, &typed);
                EXPECT_EQ(Text(e), before + added) << StrOf(e->objectName());
                shown.push_back(StrOf(e->objectName()));
            }
            EXPECT_EQ(shown.size(), 22u); // all but the two method lists
            // The fixture's stored value is followed by the joined paste.
            EXPECT_EQ(Text(d.XA_IP_GP_XA), "127.0.0.1:0" + added);
        },
        true);
    // One line per key of both sections: the callback server's bindings once, as shown.
    const std::string file = ReadFile(IniName);
    const std::vector<std::string> lines = SplitLines(file);
    // This counts two section headers, seven client keys and one line per KAVU control, with no
    // extra line from any paste.
    EXPECT_EQ(lines.size(), 2u + 7u + std::size(TKAVUSetupDlg::KAVUControls)) << file;
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return SameText(l.substr(0, 12), "XA_IP_GP_XA="); }),
              1)
        << file;
    TMemIniFile saved(IniName);
    EXPECT_EQ(saved.ReadString("KAVU", "XA_IP_GP_XA", ""), "127.0.0.1:0" + added);
    EXPECT_EQ(saved.ReadString("KAVU", "GP_PATH", ""), "/gw" + added);
    // The password field got the same text and stored it protected.
    EXPECT_EQ(UnprotectPassword(saved.ReadString("KAVU", "Password", "")), added);
}

// A file in place of the key folder makes protecting the password fail. One box names the folder,
// and no key is written at all, not even those unrelated to the password.
TEST_F(SetupDialogTest, AKeyThatCannotBeMadeWritesNothing) {
    WriteFile(IniName, StandardIni());
    // The place of the key folder is taken by a file.
    WriteFile(Dir + "/config", "x");
    Start();
    const std::string before = ReadFile(IniName);
    TBoxCapture box;
    RunSetup([&](Ui::TKAVUSetupDlg& d, TKAVUSetupDlg&) { d.Password->setText("pw"); }, true);
    EXPECT_EQ(box.Count, 1);
    EXPECT_NE(box.Text.find("Cannot create the key folder"), std::string::npos) << box.Text;
    EXPECT_EQ(ReadFile(IniName), before);
    EXPECT_EQ(Value("KAVU", "Password"), "<none>");
    EXPECT_EQ(Value("KAVU-Client", "ReconnectTimeout"), "<none>");
}

// OK stores the values as typed, and they take effect at the next connect. A non-number falls back
// to 60 there.
TEST_F(SetupDialogTest, ValuesTakeEffectAtTheNextOpen) {
    WriteFile(IniName, StandardIni());
    Start();
    RunSetup(
        [&](Ui::TKAVUSetupDlg& d, TKAVUSetupDlg&) {
            d.ReconnectTimeout->setText("abc"); // stored as typed; the open uses its default
            d.InquireLinkTimeout->setText("7");
            d.ConnectTimeout->setText("1234");
        },
        true);
    EXPECT_EQ(Value("KAVU-Client", "ReconnectTimeout"), "abc");
    Connect();
    EXPECT_EQ(DM().ReconnectTimeout(), 60);
    EXPECT_EQ(DM().InquireLinkTimeout(), 7);
    EXPECT_EQ(Engine().HttpClient().ConnectTimeout(), 1234);
    // The setup button is off while connected.
    EXPECT_FALSE(F().SetupButton->isEnabled());
}

} // namespace
