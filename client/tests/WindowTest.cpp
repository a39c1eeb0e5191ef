// The main window: the message editor pair, the saved inputs, the buttons' states and the
// status bar.
#include <algorithm>

#include <QClipboard>
#include <QInputMethodEvent>
#include <QSpinBox>
#include <QTest>

#include "client/tests/ClientFixture.h"

using namespace clienttest;
using guitest::TBoxCapture;

namespace {

// Every test in this fixture starts from the standard settings file, written after the base setup
// and before any Start(); tests that need other stored values overwrite it before their own
// Start().
class WindowTest : public TClientTest {
protected:
    void SetUp() override {
        TClientTest::SetUp();
        WriteFile(IniName, StandardIni());
    }
    // Converts through StrOf, so expectations compare byte strings such as "A\x04" or a lone zero
    // byte.
    std::string Text(QLineEdit* aEdit) { return StrOf(aEdit->text()); }
};

TEST_F(WindowTest, MessageEditorPair) {
    Start();
    Ui::TKAVUForm& f = F();
    // Text mode: the hex field follows.
    QTest::keyClicks(f.MsgEdit, "AB");
    // The length counts characters: "AB" is 2, and its hex form is one digit pair per character,
    // 41 and 42.
    EXPECT_EQ(f.MessageLength->text(), "2");
    EXPECT_EQ(Text(f.MsgHexEdit), "4142");
    EXPECT_TRUE(f.MsgHexEdit->isReadOnly());

    // Binary mode: the text field follows the hex digits; an odd last digit stands alone.
    f.Binary->setChecked(true);
    EXPECT_TRUE(f.MsgEdit->isReadOnly());
    EXPECT_FALSE(f.MsgHexEdit->isReadOnly());
    f.MsgHexEdit->clear();
    // Worked example: "41" becomes 'A' and the odd trailing "4" stands alone as byte 0x04, so the
    // text is "A\x04" and the length is 2.
    QTest::keyClicks(f.MsgHexEdit, "414");
    EXPECT_EQ(Text(f.MsgEdit), std::string("A\x04"));
    EXPECT_EQ(f.MessageLength->text(), "2");
    // A pair with a non-hex digit gives one zero byte, both in the field and in what
    // GetMessageText returns.
    f.MsgHexEdit->setText("4G");
    EXPECT_EQ(Text(f.MsgEdit), std::string(1, '\0'));
    EXPECT_EQ(KAVUForm->GetMessageText(), std::string(1, '\0'));

    // 150 characters cut to 140 when binary mode comes on, the hex field to 280 digits.
    f.Binary->setChecked(false);
    // 150 characters make 300 hex digits in text mode; switching to binary cuts them to 140
    // characters and 280 digits and sets the fields' limits to the same numbers.
    const std::string text150 = std::string(100, 'x') + std::string(50, 'y');
    f.MsgEdit->setText(QStr(text150));
    EXPECT_EQ(Text(f.MsgHexEdit).size(), 300u);
    f.Binary->setChecked(true);
    EXPECT_EQ(Text(f.MsgEdit), text150.substr(0, 140));
    EXPECT_EQ(Text(f.MsgHexEdit).size(), 280u);
    EXPECT_EQ(f.MessageLength->text(), "140");
    EXPECT_EQ(f.MsgEdit->maxLength(), 140);
    EXPECT_EQ(f.MsgHexEdit->maxLength(), 280);
    // Back to text mode cuts nothing and rewrites nothing.
    f.MsgHexEdit->setText("41424");
    f.Binary->setChecked(false);
    EXPECT_EQ(Text(f.MsgEdit), "AB\x04");
    EXPECT_EQ(Text(f.MsgHexEdit), "41424");
    EXPECT_EQ(f.MsgEdit->maxLength(), 160);
    EXPECT_EQ(f.MsgHexEdit->maxLength(), 320);
}

// The score takes the signed 16-bit range; the absolute flag lifts the minimum to 0 and clearing
// it lets -32768 in again.
TEST_F(WindowTest, ScoreRangeFollowsAbsolute) {
    Start();
    Ui::TKAVUForm& f = F();
    EXPECT_EQ(f.Score->minimum(), -32768);
    f.ScoreAbs->setChecked(true);
    EXPECT_EQ(f.Score->minimum(), 0);
    EXPECT_EQ(f.Score->maximum(), 32767);
    f.ScoreAbs->setChecked(false);
    f.Score->setValue(-32768);
    EXPECT_EQ(f.Score->value(), -32768);
}

TEST_F(WindowTest, SavedInputsComeBackAfterARestart) {
    Start();
    // Each pass saves through Button1 and restarts, once in text mode and once in binary mode.
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary);
        // A pointer rather than a reference, because the form is fetched again from F() after each
        // Restart.
        Ui::TKAVUForm* f = &F();
        // Only the message and the memo keep leading blanks (through their hex form).
        f->MSISDN->setText("420 123");
        f->Binary->setChecked(binary);
        if (binary)
            f->MsgHexEdit->setText("0a0B");
        else
            f->MsgEdit->setText("  leading blanks");
        f->DeliveryReport->setChecked(true);
        f->VP->setValue(24);
        f->DCS->setCurrentIndex(2);
        f->Nick->setText("Ann");
        f->Nick2->setText("Bob");
        f->Score->setValue(-5);
        f->ScoreAbs->setChecked(false);
        f->Billing->setText("bill");
        f->EventBill->setText("ev 1");
        // A non-breaking space is text of its own, not a blank.
        f->MMSText->setPlainText(QStr("line\xA0"
                                      "1\nline 2\n\nline 4"));
        // Button1 saves; the message is stored as hex, so "  leading blanks" keeps its blanks as
        // 2020, and binary hex is stored as typed, case included.
        f->Button1->click();

        const std::string saved = ReadFile(IniName);
        EXPECT_NE(
            saved.find(binary ? "Message=0a0B\n" : "Message=20206C656164696E6720626C616E6B73\n"),
            std::string::npos)
            << saved;
        // The memo is stored as hex with its line breaks written as 0D0A and the A0 byte kept;
        // restored, the document's raw text separates paragraphs with U+2029.
        EXPECT_NE(saved.find("MMS.Text=6C696E65A0310D0A6C696E6520320D0A0D0A6C696E652034\n"),
                  std::string::npos);
        Restart();
        f = &F();
        EXPECT_EQ(Text(f->MSISDN), "420 123");
        EXPECT_EQ(f->Binary->isChecked(), binary);
        EXPECT_EQ(Text(f->MsgHexEdit), binary ? "0a0B" : "20206C656164696E6720626C616E6B73");
        // Hex "0a0B" restores the text as the bytes 0x0A and 0x0B.
        EXPECT_EQ(Text(f->MsgEdit), binary ? "\n\x0B" : "  leading blanks");
        EXPECT_TRUE(f->DeliveryReport->isChecked());
        EXPECT_EQ(f->VP->value(), 24);
        EXPECT_EQ(f->DCS->currentIndex(), 2);
        EXPECT_EQ(Text(f->Nick), "Ann");
        EXPECT_EQ(Text(f->Nick2), "Bob");
        EXPECT_EQ(f->Score->value(), -5);
        EXPECT_FALSE(f->ScoreAbs->isChecked());
        EXPECT_EQ(Text(f->Billing), "bill");
        EXPECT_EQ(Text(f->EventBill), "ev 1");
        EXPECT_EQ(f->MMSText->document()->toRawText(),
                  QStringView(u"line\u00A01\u2029line 2\u2029\u2029line 4").toString());
    }
}

TEST_F(WindowTest, PastedLineBreaksNeverReachTheSavedInputs) {
    Start();
    Ui::TKAVUForm& f = F();
    const std::string kept = "420[KAVU]GP_IP_XA_GP=10.9.9.9:1";
    // Each field gets the text twice: pasted from the clipboard, then a "\r\n" committed through
    // an input method event; neither route may leave a line break.
    auto enter = [](QLineEdit* aEdit, const QString& aPasted) {
        aEdit->clear();
        QGuiApplication::clipboard()->setText(aPasted);
        QTest::keySequence(aEdit, QKeySequence::Paste);
        QInputMethodEvent typed;
        typed.setCommitString("\r\n");
        QCoreApplication::sendEvent(aEdit, &typed);
    };
    // Every field that takes text, in text mode: pasted into, then typed into through an
    // input method.
    std::vector<std::string> names;
    // Read-only fields and the line edits inside spin boxes are skipped; in text mode the hex
    // field is read-only, which leaves the six names expected below.
    for (QLineEdit* e : KAVUForm->findChildren<QLineEdit*>()) {
        if (e->isReadOnly() || qobject_cast<QAbstractSpinBox*>(e->parentWidget()))
            continue;
        names.push_back(StrOf(e->objectName()));
        enter(e, "420\n[KAVU]\r\nGP_IP_XA_GP=10.9.9.9:1");
        // The breaks are dropped and the pieces joined: "420\n[KAVU]\r\nGP_..." becomes
        // "420[KAVU]GP_...".
        EXPECT_EQ(Text(e), kept) << names.back();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Billing", "EventBill", "MSISDN", "MsgEdit", "Nick",
                                               "Nick2"}));
    // The hex field, which "Save" stores as typed in binary mode.
    f.Binary->setChecked(true);
    // In binary mode the hex field drops the breaks but keeps the other characters as typed.
    enter(f.MsgHexEdit, "4\n1\r[KAVU]");
    EXPECT_EQ(Text(f.MsgHexEdit), "41[KAVU]");
    f.Button1->click();

    const std::string saved = ReadFile(IniName);
    std::vector<std::string> kavu;
    // Exactly one section line and one address line may exist, the address being the platform's,
    // so no pasted text has become a line of its own.
    for (const std::string& line : SplitLines(saved))
        if (line == "[KAVU]" || line.rfind("GP_IP_XA_GP=", 0) == 0)
            kavu.push_back(line);
    EXPECT_EQ(kavu, (std::vector<std::string>{"[KAVU]", "GP_IP_XA_GP=" + Platform.Address()}))
        << saved;
    EXPECT_NE(saved.find("\nMSISDN=" + kept + "\n"), std::string::npos) << saved;
    // Every input after the number comes back, and the session still finds its platform.
    Restart();
    for (QLineEdit* e : {F().MSISDN, F().Nick, F().Nick2, F().Billing, F().EventBill})
        EXPECT_EQ(Text(e), kept) << StrOf(e->objectName());
    EXPECT_EQ(Text(F().MsgHexEdit), "41[KAVU]");
    // Connecting after the restart shows the stored address still reaches the platform.
    Connect();
}

TEST_F(WindowTest, RestoreStopsAtAValueOutOfRange) {
    // Score=32768 is one past the spin box's maximum; the keys after it are never applied.
    WriteFile(IniName, StandardIni() + "[KAVU-Save]\r\nMSISDN=420\r\nMessage=41\r\nNick=n\r\n"
                                       "Score=32768\r\nScore.Abs=1\r\nBilling=b\r\nEventBill=e\r\n"
                                       "MMS.Text=41\r\n");
    TBoxCapture box;
    Start();
    // The stop is reported by exactly one message box, and the window still opens.
    EXPECT_EQ(box.Take(), std::vector<std::string>{"Range check error"});
    Ui::TKAVUForm& f = F();
    // Read before the stop.
    EXPECT_EQ(Text(f.MSISDN), "420");
    // The stored hex "41" restores the text "A".
    EXPECT_EQ(Text(f.MsgEdit), "A");
    EXPECT_EQ(Text(f.Nick), "n");
    // Not restored after it.
    EXPECT_FALSE(f.ScoreAbs->isChecked());
    EXPECT_EQ(Text(f.Billing), "");
    EXPECT_EQ(Text(f.EventBill), "");
    EXPECT_EQ(f.MMSText->toPlainText(), "");
    // The last steps did not run (the hex field has no limit yet); the window opens.
    EXPECT_NE(f.MsgHexEdit->maxLength(), 320);
    EXPECT_TRUE(KAVUForm->isVisible());
}

TEST_F(WindowTest, StoredValuesOutsideTheControlsRanges) {
    WriteFile(IniName, StandardIni() + "[KAVU-Save]\r\nDCS=7\r\nVP.Hours=abc\r\nMessage=4G\r\n");
    Start();
    // DCS=7 lies outside the list and leaves no item selected, a non-numeric VP.Hours gives 0, and
    // "4G" gives one zero byte; saving then writes DCS=-1.
    EXPECT_EQ(F().DCS->currentIndex(), -1);
    EXPECT_EQ(F().VP->value(), 0);
    EXPECT_EQ(Text(F().MsgEdit), std::string(1, '\0'));
    F().Button1->click();
    EXPECT_NE(ReadFile(IniName).find("DCS=-1\n"), std::string::npos);
}

TEST_F(WindowTest, ButtonsFollowTheConnection) {
    Start();
    Ui::TKAVUForm& f = F();
    // The state lists, in order: the first notebook shown, and Connect, Setup and Disconnect
    // enabled.
    auto state = [&] {
        return std::vector<bool>{!f.Notebook1->isHidden(), f.ConnectButton->isEnabled(),
                                 f.SetupButton->isEnabled(), f.DisconnectButton->isEnabled()};
    };
    const std::vector<bool> closed{false, true, true, false}, open{true, false, false, true};
    EXPECT_EQ(state(), closed);
    Connect();
    EXPECT_EQ(state(), open);
    f.DisconnectButton->click();
    EXPECT_EQ(state(), closed);
    // A session sends "hello" on connect and "by" on disconnect.
    EXPECT_EQ(Commands(), (std::vector<std::string>{"hello", "by"}));
}

TEST_F(WindowTest, TabStripShowsThePagesOfBothNotebooks) {
    Start();
    Ui::TKAVUForm& f = F();
    // Choosing a tab moves both notebooks to that page: index 2 shows MMS, index 1 shows Advanced
    // and Profile.
    EXPECT_EQ(f.TabSet1->tabs(), (QStringList{"&SMS", "&Nick/Score", "&MMS"}));
    f.TabSet1->setCurrentIndex(2);
    EXPECT_EQ(f.Notebook2->currentWidget(), f.MMS);
    EXPECT_EQ(f.Notebook1->currentIndex(), 2);
    f.TabSet1->setCurrentIndex(1);
    EXPECT_EQ(f.Notebook2->currentWidget(), f.Advanced);
    EXPECT_EQ(f.Notebook1->currentWidget(), f.Profile);
}

TEST_F(WindowTest, StatusBarClickShowsTheVersion) {
    Start();
    TStatusBar& bar = KAVUForm->StatusBar();
    bar.SetPanelText(1, "5 s");
    // The click lands two pixels inside the bar's right edge; only panel 0 changes, and panel 2 is
    // cleared.
    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(bar.width() - 2, 2));
    EXPECT_EQ(bar.PanelText(0), "Version 1.00");
    EXPECT_EQ(bar.PanelText(1), "5 s");
    EXPECT_EQ(bar.PanelText(2), "");
}

TEST_F(WindowTest, ClosingTheWindowEndsTheSession) {
    Start();
    // Closing while not connected sends nothing; closing while connected ends the engine's
    // session, sends "by" and logs "Disconnected".
    KAVUForm->close(); // not connected: nothing is sent
    EXPECT_TRUE(Commands().empty());
    KAVUForm->show();
    Connect();
    KAVUForm->close();
    EXPECT_FALSE(Engine().Active());
    EXPECT_EQ(Commands(), (std::vector<std::string>{"hello", "by"}));
    EXPECT_TRUE(WaitAppLog("Disconnected"));
}

TEST_F(WindowTest, AFailedSaveIsReportedAndKeepsTheValues) {
    Start();
    F().MSISDN->setText("777");
    // The settings file's folder is gone: the new file cannot be made.
    const std::string moved = Dir + "_moved";
    // With the folder moved away, the save cannot create its file.
    ASSERT_EQ(::rename(Dir.c_str(), moved.c_str()), 0);
    TBoxCapture box;
    F().Button1->click();
    // The folder is moved back before any check that could end the test, so later tests find it.
    ASSERT_EQ(::rename(moved.c_str(), Dir.c_str()), 0);
    ASSERT_EQ(box.Count, 1);
    EXPECT_NE(box.Text.find("Cannot create file"), std::string::npos) << box.Text;
    // The values the save could not write stay in the in-memory settings.
    EXPECT_EQ(IniFile->ReadString("KAVU-Save", "MSISDN", ""), "777");
}

} // namespace
