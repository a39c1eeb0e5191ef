/*
 * Main window of the client. The constructor builds the widgets and binds each signal to a handler
 * that runs through RunEvent. It registers the form so the data module's loggers can find its
 * panes, then runs FormCreate, which restores the inputs from the KAVU-Save section of the client
 * settings; Button1Click writes them back. The request buttons check the phone number and nick,
 * log a request line and call the data module's KAVUClient, logging the answer or "Failed". The
 * writable message field drives the read-only one: text to hex in text mode, hex to text in binary
 * mode. Both forms are stored as hex.
 */
#include "client/KAVUClntF.h"

#include <QApplication>
#include <QCloseEvent>
#include <QTextDocument>

#include "client/KAVUAuto.h"
#include "client/KAVUsetdg.h"
#include "client/dm_KAVU.h"
#include "framework/AuxProj.h"
#include "framework/AuxStr.h"
#include "platform/core/Fixups.h"
#include "platform/gui/Application.h"
#include "platform/gui/QtText.h"
#include "platform/gui/SingleLine.h"
#include "protocol/KAVURoutines.h"
#include "protocol/KAVUXML.h"
#include "ui_KAVUClntF.h"
#include "ui_KAVUsetdg.h"

TKAVUForm* KAVUForm = nullptr;

const char* const SectionSave = "KAVU-Save";

namespace {

// Restored numbers must fit the 16-bit fields they came from.
int16_t RangeCheck16(int32_t aValue) {
    // For example, a stored VP.Hours of 40000 raises ERangeError out of FormCreate, and the inputs
    // after it are not restored.
    if (aValue < -32768 || aValue > 32767)
        throw ERangeError();
    return static_cast<int16_t>(aValue);
}

// Sets a field's text; its change step runs only when the text really changes.
void SetText(QLineEdit* aEdit, const std::string& aText) {
    const QString t = QStr(aText);
    if (aEdit->text() != t)
        aEdit->setText(t);
}

// The read-only one of the message fields takes the background of the page it lies on.
void ShowReadOnly(QLineEdit* aEdit, bool aReadOnly) {
    aEdit->setReadOnly(aReadOnly);
    QPalette p = aEdit->palette();
    // The read-only field takes the window colour of its parent; the writable one takes the
    // application's normal base colour.
    p.setColor(QPalette::Base, aReadOnly ? aEdit->parentWidget()->palette().color(QPalette::Window)
                                         : QApplication::palette().color(QPalette::Base));
    aEdit->setPalette(p);
}

// Pauses a timer and gives it back the state it had, on every path.
class TTimerPause {
public:
    // The enabled state is read before the timer is disabled, so the destructor can restore it.
    explicit TTimerPause(TTimer& aTimer) : FTimer(aTimer), FWas(aTimer.Enabled()) {
        aTimer.SetEnabled(false);
    }
    ~TTimerPause() { FTimer.SetEnabled(FWas); }
    TTimerPause(const TTimerPause&) = delete;
    TTimerPause& operator=(const TTimerPause&) = delete;

private:
    TTimer& FTimer;
    bool FWas;
};

// The number a field shows: an emptied field (or a lone sign) is taken as 0 and shows it,
// instead of the number it held before.
int NumberOf(QSpinBox* aBox) {
    // Commits the typed text to the value first; otherwise value() could still return the number
    // held before the edit.
    aBox->interpretText();
    return aBox->value();
}

// Requires that the data module exists.
TKAVUClient& Client() {
    return *KAVUDM->KAVUClient;
}

std::string Quoted(const std::string& S) {
    return "\"" + S + "\"";
}

} // namespace

TKAVUForm::TKAVUForm(QWidget* aParent)
    : QWidget(aParent), TComponent(nullptr), FUi(std::make_unique<Ui::TKAVUForm>()) {
    // Set first, so code run during construction that goes through KAVUForm finds this window.
    KAVUForm = this;
    SetName("KAVUForm");
    FUi->setupUi(this);
    FUi->Splitter1->setStretchFactor(0, 1);
    FUi->Splitter1->setStretchFactor(1, 0);
    // The first part of the splitter takes the extra space when the window grows; the second
    // starts at 33 pixels and keeps its size.
    FUi->Splitter1->setSizes({height(), 33});
    for (TTerminal* pane : {FUi->Log1, FUi->Log2})
        pane->SetMaxLines(100);
    // Inputs go into the settings file line by line.
    KeepSingleLineEdits(this);
    // An emptied number field becomes 0 when it loses the focus, as NumberOf reads it.
    for (QSpinBox* box : {FUi->VP, FUi->Score})
        box->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    // Bound before FormCreate, so restoring the message fields runs their change steps and fills
    // the other field.
    BindEvents();
    // The data module's loggers find their panes now.
    RegisterGlobalComponent(this, [this](const std::string& aName) -> TComponent* {
        // A child with that object name that is not a TComponent yields null.
        return dynamic_cast<TComponent*>(findChild<QObject*>(QStr(aName)));
    });
    // Resolves pending name references now that this form can be looked up.
    GlobalFixupReferences();
    RunEvent([this] { FormCreate(this); });
}

TKAVUForm::~TKAVUForm() {
    // Cleared only when the global still points to this window.
    if (KAVUForm == this)
        KAVUForm = nullptr;
}

void TKAVUForm::BeforeDestruction() noexcept {
    TComponent::BeforeDestruction();
    // Unregistered here so that name lookups no longer reach a form that is being destroyed.
    UnregisterGlobalComponent(this);
}

TStatusBar& TKAVUForm::StatusBar() {
    return *FUi->StatusBar;
}

void TKAVUForm::BindEvents() {
    Ui::TKAVUForm& f = *FUi;
    // Each handler runs inside RunEvent, with the form as Sender; the signal's arguments are
    // dropped.
    auto on = [this](auto* aSender, auto aSignal, void (TKAVUForm::*aHandler)(TObject*)) {
        QObject::connect(aSender, aSignal, this, [this, aHandler] {
            RunEvent([this, aHandler] { (this->*aHandler)(this); });
        });
    };
    on(f.StatusBar, &TStatusBar::clicked, &TKAVUForm::StatusBarClick);
    on(f.Button1, &QPushButton::clicked, &TKAVUForm::Button1Click);
    on(f.MsgEdit, &QLineEdit::textChanged, &TKAVUForm::MsgEditChange);
    on(f.MsgHexEdit, &QLineEdit::textChanged, &TKAVUForm::MsgHexEditChange);
    on(f.Binary, &QCheckBox::toggled, &TKAVUForm::BinaryClick);
    on(f.ScoreAbs, &QCheckBox::toggled, &TKAVUForm::ScoreAbsClick);
    on(f.TabSet1, &QTabBar::currentChanged, &TKAVUForm::TabSet1Click);
    on(f.ConnectButton, &QPushButton::clicked, &TKAVUForm::ConnectButtonClick);
    on(f.DisconnectButton, &QPushButton::clicked, &TKAVUForm::DisconnectButtonClick);
    on(f.SetupButton, &QPushButton::clicked, &TKAVUForm::SetupButtonClick);
    on(f.Button3, &QPushButton::clicked, &TKAVUForm::Button3Click);
    on(f.Button4, &QPushButton::clicked, &TKAVUForm::Button4Click);
    on(f.Button10, &QPushButton::clicked, &TKAVUForm::Button10Click);
    on(f.Button2, &QPushButton::clicked, &TKAVUForm::Button2Click);
    on(f.Button5, &QPushButton::clicked, &TKAVUForm::Button5Click);
    on(f.Button6, &QPushButton::clicked, &TKAVUForm::Button6Click);
    on(f.Button7, &QPushButton::clicked, &TKAVUForm::Button7Click);
    on(f.Button8, &QPushButton::clicked, &TKAVUForm::Button8Click);
    on(f.Button9, &QPushButton::clicked, &TKAVUForm::Button9Click);
    on(f.Button12, &QPushButton::clicked, &TKAVUForm::Button12Click);
}

void TKAVUForm::closeEvent(QCloseEvent* aEvent) {
    // The session is closed before the question is asked.
    RunEvent([this] { FormClose(this); });
    // Objects of automation clients keep the program unless the operator ends it anyway.
    bool end = true;
    // If the query raises, RunEvent handles the error and end stays true, so the window closes.
    RunEvent([&end] { end = AutoKAVUCloseQuery(); });
    if (end)
        aEvent->accept();
    else
        aEvent->ignore();
}

// ---------------------------------------------------------------------------
// The window

void TKAVUForm::FormCreate(TObject*) {
    Ui::TKAVUForm& f = *FUi;
    f.Notebook1->setCurrentIndex(0);
    UpdateButtons();

    TMemIniFile& ini = ClientSettings();
    auto text = [&](const char* aKey) { return ini.ReadString(SectionSave, aKey, ""); };
    SetText(f.MSISDN, text("MSISDN"));
    f.Binary->setChecked(ini.ReadBool(SectionSave, "Binary", false));
    // Binary is set before the message, so the stored hex goes into the field that drives the
    // other one in that mode.
    if (f.Binary->isChecked())
        SetText(f.MsgHexEdit, text("Message"));
    else
        SetText(f.MsgEdit, HexStrToStr(text("Message")));
    f.DeliveryReport->setChecked(ini.ReadBool(SectionSave, "DeliveryReport", false));
    f.VP->setValue(RangeCheck16(ini.ReadInteger(SectionSave, "VP.Hours", 0)));
    const int dcs = ini.ReadInteger(SectionSave, "DCS", 0);
    // An index the combo does not have becomes -1, meaning no selection; Button3Click then
    // computes the DCS as 0xF0 - 1, which is 0xEF.
    f.DCS->setCurrentIndex(dcs >= 0 && dcs < f.DCS->count() ? dcs : -1);
    SetText(f.Nick, text("Nick"));
    SetText(f.Nick2, text("Nick2"));
    f.Score->setValue(RangeCheck16(ini.ReadInteger(SectionSave, "Score", 0)));
    f.ScoreAbs->setChecked(ini.ReadBool(SectionSave, "Score.Abs", false));
    SetText(f.Billing, text("Billing"));
    SetText(f.EventBill, text("EventBill"));
    // HexStrToStr may raise on the stored memo. Here the memo is only cleared, whereas an error at
    // the Message key leaves FormCreate.
    try {
        // The memo's lines are CR LF separated in the stored text.
        QString memo = QStr(HexStrToStr(text("MMS.Text")));
        f.MMSText->setPlainText(memo.replace("\r\n", "\n"));
    } catch (...) {
        f.MMSText->clear();
    }

    // Run directly, because their signals do not fire when a restored value equals the default;
    // this makes the page, the read-only state and the score limits match the restored inputs.
    TabSet1Click(this);
    BinaryClick(this);
    ScoreAbsClick(this);
}

void TKAVUForm::FormClose(TObject*) {
    // The data module may already be gone.
    if (KAVUDM)
        Client().Close();
}

void TKAVUForm::UpdateButtons() {
    Ui::TKAVUForm& f = *FUi;
    f.Notebook1->setVisible(KAVUDM && Client().Active());
    // The state is read back from the notebook, which is shown only while the session is open.
    const bool closed = f.Notebook1->isHidden();
    f.ConnectButton->setEnabled(closed);
    // Setup is only offered while the session is closed.
    f.SetupButton->setEnabled(f.ConnectButton->isEnabled());
    f.DisconnectButton->setEnabled(!f.ConnectButton->isEnabled());
}

void TKAVUForm::Log(const std::string& S) {
    KAVUDM->Log(S);
}

void TKAVUForm::StatusBarClick(TObject*) {
    StatusBar().SetPanelText(0, "Version 1.00");
}

void TKAVUForm::TabSet1Click(TObject*) {
    // Tab i shows page i on both notebooks.
    const int i = FUi->TabSet1->currentIndex();
    FUi->Notebook2->setCurrentIndex(i);
    FUi->Notebook1->setCurrentIndex(i);
}

void TKAVUForm::MsgEditChange(TObject*) {
    Ui::TKAVUForm& f = *FUi;
    // Counts the QString's UTF-16 units.
    f.MessageLength->setText(QString::number(f.MsgEdit->text().size()));
    if (!f.Binary->isChecked())
        SetText(f.MsgHexEdit, StrToHexStr(StrOf(f.MsgEdit->text())));
}

void TKAVUForm::MsgHexEditChange(TObject*) {
    Ui::TKAVUForm& f = *FUi;
    // Only in binary mode does the hex field drive the text field.
    if (!f.Binary->isChecked())
        return;
    try {
        SetText(f.MsgEdit, HexStrToStr(StrOf(f.MsgHexEdit->text())));
    } catch (...) {
        // The text field keeps what it had.
    }
}

void TKAVUForm::BinaryClick(TObject*) {
    Ui::TKAVUForm& f = *FUi;
    const bool binary = f.Binary->isChecked();
    ShowReadOnly(f.MsgHexEdit, !binary);
    ShowReadOnly(f.MsgEdit, binary);
    // In binary mode the limit is 140 bytes, shown as up to 280 hex digits; in text mode it is 160
    // characters and 320 digits.
    const int limit = binary ? 140 : 160;
    // A new limit cuts a longer text, which runs that field's change step: the text field
    // first, then the hex field.
    f.MsgEdit->setMaxLength(limit);
    f.MsgHexEdit->setMaxLength(2 * limit);
}

void TKAVUForm::ScoreAbsClick(TObject*) {
    // An absolute score runs from 0 to 32767; a relative change may go down to -32768.
    FUi->Score->setMinimum(FUi->ScoreAbs->isChecked() ? 0 : -32768);
    FUi->Score->setMaximum(32767);
}

void TKAVUForm::Button1Click(TObject*) {
    Ui::TKAVUForm& f = *FUi;
    TMemIniFile& ini = ClientSettings();
    ini.WriteString(SectionSave, "MSISDN", StrOf(f.MSISDN->text()));
    ini.WriteBool(SectionSave, "Binary", f.Binary->isChecked());
    // The message is always stored as hex; in text mode it is converted from the text field.
    ini.WriteString(SectionSave, "Message",
                    f.Binary->isChecked() ? StrOf(f.MsgHexEdit->text())
                                          : StrToHexStr(StrOf(f.MsgEdit->text())));
    ini.WriteBool(SectionSave, "DeliveryReport", f.DeliveryReport->isChecked());
    ini.WriteInteger(SectionSave, "VP.Hours", NumberOf(f.VP));
    // -1 when no class is chosen; FormCreate restores -1, and any other index the combo lacks, as
    // no selection.
    ini.WriteInteger(SectionSave, "DCS", f.DCS->currentIndex());
    ini.WriteString(SectionSave, "Nick", StrOf(f.Nick->text()));
    ini.WriteString(SectionSave, "Nick2", StrOf(f.Nick2->text()));
    ini.WriteInteger(SectionSave, "Score", NumberOf(f.Score));
    ini.WriteBool(SectionSave, "Score.Abs", f.ScoreAbs->isChecked());
    ini.WriteString(SectionSave, "Billing", StrOf(f.Billing->text()));
    ini.WriteString(SectionSave, "EventBill", StrOf(f.EventBill->text()));
    ini.WriteString(SectionSave, "MMS.Text", StrToHexStr(MemoText()));
    // Writes the in-memory settings to the file.
    ini.UpdateFile();
}

std::string TKAVUForm::MemoText() const {
    // The raw text, since the plain text turns a non-breaking space into a blank; its block
    // and line separators become CR LF.
    QString t = FUi->MMSText->document()->toRawText();
    // Example: two paragraphs "a" and "b" give "a\nb", stored as "a\r\nb".
    for (QChar& c : t)
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = u'\n';
    return StrOf(t.replace("\n", "\r\n"));
}

// ---------------------------------------------------------------------------
// Input checks

std::string TKAVUForm::Number() const {
    return StrOf(FUi->MSISDN->text());
}

std::string TKAVUForm::NickText() const {
    return StrOf(FUi->Nick->text());
}

void TKAVUForm::CheckPhone() {
    // A number made of blanks counts as empty, although the untrimmed text is what gets sent.
    if (TrimStr(Number()).empty())
        RaiseKAVUError(-1, "Phone number is empty");
}

void TKAVUForm::CheckNick(bool aNew) {
    if (TrimStr(NickText()).empty())
        RaiseKAVUError(-1, "Nick is empty");
    if (aNew && TrimStr(StrOf(FUi->Nick2->text())).empty())
        RaiseKAVUError(-1, "New nick is empty");
}

std::string TKAVUForm::GetMessageText() {
    if (FUi->Binary->isChecked())
        return HexStrToStr(StrOf(FUi->MsgHexEdit->text()));
    return StrOf(FUi->MsgEdit->text());
}

// ---------------------------------------------------------------------------
// Requests

void TKAVUForm::Request(const std::string& aLine, const std::function<void()>& aCall) {
    Log(aLine);
    try {
        // Only Exception is caught here; any other error leaves the handler and reaches RunEvent.
        aCall();
    } catch (const Exception& e) {
        if (!e.Message().empty())
            Log(e.Message());
        Log("Failed");
    }
}

void TKAVUForm::ConnectButtonClick(TObject*) {
    KAVUDM->SetReconnectPending(false);
    try {
        Client().Open();
    } catch (const Exception& e) {
        // Unlike Request, this logs the message even when it is empty.
        Log(e.Message());
        Log("Failed");
    }
}

void TKAVUForm::DisconnectButtonClick(TObject*) {
    Client().Close();
}

void TKAVUForm::Button3Click(TObject*) {
    Ui::TKAVUForm& f = *FUi;
    CheckPhone();
    // Timer2 is off for the whole request and gets its former state back, even when the request
    // raises.
    TTimerPause pause(*KAVUDM->Timer2);
    const int vp = NumberOf(f.VP);
    // The validity is converted from hours to days: 12 hours gives Now() + 0.5. A value of 0
    // passes 0, meaning no expiry time.
    const TDateTime expiration = vp == 0 ? 0 : Now() + vp / 24.0;
    const int32_t flags = f.DeliveryReport->isChecked() ? 2 : 0;
    const bool binary = f.Binary->isChecked();
    // Coding group 1111: $F0..$F3 the default alphabet of message class 0..3, $F5 8-bit data
    // of class 1; no class chosen gives $EF.
    const uint8_t dcs = binary ? 0xF5 : static_cast<uint8_t>(0xF0 + f.DCS->currentIndex());
    const uint8_t esm = 0;
    // Only the logged line shows binary data as hex; the request sends the decoded bytes.
    const std::string shown = binary ? StrToHexStr(GetMessageText()) : GetMessageText();
    Request("Send " + Quoted(Number()) + " " + Quoted(shown), [&] {
        TKAVUClient& c = Client();
        // The billing text is cut to its first 255 characters; the number and the message are read
        // again when the call runs.
        c.SendSMS(Number(), c.Params().Values("APP_ADDR"), GetMessageText(), binary,
                  StrOf(f.Billing->text()).substr(0, 255), StrOf(f.EventBill->text()), "", dcs, esm,
                  expiration, 0, flags, false);
    });
}

void TKAVUForm::Button4Click(TObject*) {
    TTimerPause pause(*KAVUDM->Timer2);
    Log(Client().InquireLink() ? "Connected" : "Disconnected");
}

void TKAVUForm::Button10Click(TObject*) {
    CheckPhone();
    const std::string bill = StrOf(FUi->EventBill->text());
    Request("Display credits: " + Quoted(Number()) + "/" + Quoted(bill), [&] {
        // Both values are filled in by DisplayCredit.
        int32_t credit = 0, free = 0;
        Client().DisplayCredit(Number(), bill, credit, free);
        Log(Format("Credits: %d, free events: %d", credit, free));
    });
}

void TKAVUForm::Button2Click(TObject*) {
    CheckPhone();
    CheckNick(false);
    Request("Add nick " + Quoted(Number()) + "/" + Quoted(NickText()),
            [&] { Client().AddNick(Number(), NickText()); });
}

void TKAVUForm::Button5Click(TObject*) {
    CheckPhone();
    CheckNick(true);
    // Sent untrimmed, as typed; CheckNick only ensured that it is not blank.
    const std::string newNick = StrOf(FUi->Nick2->text());
    Request("Rename nick " + Quoted(Number()) + "/" + Quoted(NickText()) + " -> " + Quoted(newNick),
            [&] { Client().ModifyNick(Number(), NickText(), newNick); });
}

void TKAVUForm::Button6Click(TObject*) {
    CheckPhone();
    CheckNick(false);
    Request("Delete nick " + Quoted(Number()) + "/" + Quoted(NickText()),
            [&] { Client().DeleteNick(Number(), NickText()); });
}

void TKAVUForm::Button7Click(TObject*) {
    CheckPhone();
    CheckNick(false);
    TStringList nicks;
    Request("Get nicks " + Quoted(Number()), [&] {
        // Each retrieved nick is logged on its own line with a two-space indent.
        Client().RetrieveNicks(Number(), &nicks);
        Log("Retrieved nicks: ");
        for (int i = 0; i < nicks.Count(); ++i)
            Log("  " + nicks[i]);
    });
}

namespace {
void LogScores(TKAVUForm& aForm, int32_t aNick, int32_t aGame, int32_t aTotal) {
    aForm.Log(Format("Current score: Nick=%d, Game=%d, Total=%d", aNick, aGame, aTotal));
}
} // namespace

void TKAVUForm::Button8Click(TObject*) {
    CheckPhone();
    CheckNick(false);
    const bool relative = !FUi->ScoreAbs->isChecked();
    const int32_t value = NumberOf(FUi->Score);
    // Only a positive relative change gets a sign: relative 5 gives "+5", relative -3 gives "-3",
    // absolute 5 gives "5".
    const std::string text = (relative && value > 0 ? "+" : "") + std::to_string(value);
    Request("Change score " + Quoted(Number()) + "/" + Quoted(NickText()) + ": " + text, [&] {
        int32_t nick = 0, game = 0, total = 0;
        Client().Score(Number(), NickText(), "sms", relative, value, nick, game, total);
        LogScores(*this, nick, game, total);
    });
}

void TKAVUForm::Button9Click(TObject*) {
    CheckPhone();
    CheckNick(false);
    Request("Get score " + Quoted(Number()) + "/" + Quoted(NickText()), [&] {
        int32_t nick = 0, game = 0, total = 0;
        // A relative change of 0 reads the current scores without changing them.
        Client().Score(Number(), NickText(), "sms", true, 0, nick, game, total);
        LogScores(*this, nick, game, total);
    });
}

void TKAVUForm::Button12Click(TObject*) {
    CheckPhone();
    Request("Send MMS " + Quoted(Number()), [&] {
        std::string id;
        // The memo's 8-bit text goes into the UTF-8 request as the characters it shows.
        Client().SendMMSXML("", Number(), "", "", EncodeUTF8(MemoText()),
                            StrOf(FUi->Billing->text()), StrOf(FUi->EventBill->text()), "", id);
        Log("MessageId: " + id);
    });
}

// ---------------------------------------------------------------------------
// Settings dialog

void TKAVUForm::SetupButtonClick(TObject*) {
    TMemIniFile& ini = ClientSettings();
    const std::unique_ptr<TKAVUSetupDlg> dlg(new TKAVUSetupDlg(this));
    Ui::TKAVUSetupDlg& d = dlg->Form();
    // One table serves both reading and writing, so each field is read from and written to the
    // same key.
    const struct {
        QLineEdit* Edit;
        const char* Key;
        const char* Default;
    } client[] = {
        {d.LogFile, "LogFile", "NUL"},
        {d.HTTPLogFile, "HttpLogFile", "NUL"},
        {d.ReconnectTimeout, "ReconnectTimeout", "60"},
        {d.InquireLinkTimeout, "InquireLinkTimeout", "60"},
        {d.ReadTimeout, "HttpReadTimeout", "5000"},
        {d.ConnectTimeout, "HttpConnectTimeout", "5000"},
        {d.CallbackTimeout, "GPHTTPConnectionTimeout", "5000"},
    };
    // The default applies when the key is missing from the client section.
    for (const auto& c : client)
        c.Edit->setText(QStr(ini.ReadString(SectionClient, c.Key, c.Default)));

    // A stored password that cannot be turned back is not shown; unless the operator types
    // a new one, it is written back as it was (such a value carries its prefix: never empty).
    std::string unreadablePassword;
    for (const char* name : TKAVUSetupDlg::KAVUControls) {
        QWidget* control = d.KAVU->findChild<QWidget*>(name);
        if (auto* edit = qobject_cast<QLineEdit*>(control)) {
            // When the key is missing, the control keeps the text it was designed with.
            std::string value = ini.ReadString(SectionKAVU, name, StrOf(edit->text()));
            if (edit == d.Password) {
                try {
                    // Only EProtectError is handled here; any other error leaves the handler
                    // before the dialog opens.
                    value = UnprotectPassword(value);
                } catch (const EProtectError& e) {
                    unreadablePassword = value;
                    value.clear();
                    edit->setPlaceholderText(QStr(e.Message()));
                }
            }
            edit->setText(QStr(value));
        } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
            int v = ini.ReadInteger(SectionKAVU, name, combo->currentIndex());
            // The stored index is clamped into the combo's range: 7 with three items gives 2, and
            // -5 gives 0.
            v = std::min(v, combo->count() - 1);
            v = std::max(v, 0);
            combo->setCurrentIndex(v);
        }
    }

    // On cancel nothing is written.
    if (dlg->exec() != QDialog::Accepted)
        return;

    // Protected before anything is written: a failure leaves the settings as they were.
    const std::string typed = StrOf(d.Password->text());
    // An empty entry over an unreadable password writes back the stored value unchanged; any other
    // entry, including an empty one over a readable password, is protected anew.
    const std::string password =
        !unreadablePassword.empty() && typed.empty() ? unreadablePassword : ProtectPassword(typed);
    for (const auto& c : client)
        ini.WriteString(SectionClient, c.Key, StrOf(c.Edit->text()));
    for (const char* name : TKAVUSetupDlg::KAVUControls) {
        QWidget* control = d.KAVU->findChild<QWidget*>(name);
        // Compared by pointer, so the password field gets the value computed above instead of its
        // text.
        if (control == d.Password)
            ini.WriteString(SectionKAVU, name, password);
        else if (auto* edit = qobject_cast<QLineEdit*>(control))
            ini.WriteString(SectionKAVU, name, StrOf(edit->text()));
        else if (auto* combo = qobject_cast<QComboBox*>(control))
            ini.WriteInteger(SectionKAVU, name, combo->currentIndex());
    }
    ini.UpdateFile();
}
