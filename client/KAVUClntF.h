// The client's main window: the two log panes, the subscriber number, the input pages with
// their tab strip, the request buttons, the connect and setup buttons and the status bar.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QWidget>

#include "platform/core/Classes.h"
#include "platform/core/SysUtils.h"

namespace Ui {
class TKAVUForm;
}
class TStatusBar;
class QCloseEvent;

class TKAVUForm : public QWidget, public TComponent {
public:
    // Builds the window from its form, resolves the references to its panes, then runs
    // FormCreate; an error of FormCreate is shown and the window opens all the same.
    explicit TKAVUForm(QWidget* aParent = nullptr);
    ~TKAVUForm() override;
    void BeforeDestruction() noexcept override;

    // The controls of the form, by their names.
    Ui::TKAVUForm& Form() noexcept { return *FUi; }
    TStatusBar& StatusBar();

    void UpdateButtons();
    void Log(const std::string& S);
    std::string GetMessageText();
    void CheckPhone();
    void CheckNick(bool aNew);

    // Event handlers.
    void FormCreate(TObject* Sender);
    void FormClose(TObject* Sender);
    void StatusBarClick(TObject* Sender);
    void Button1Click(TObject* Sender);
    void MsgEditChange(TObject* Sender);
    void MsgHexEditChange(TObject* Sender);
    void BinaryClick(TObject* Sender);
    void ScoreAbsClick(TObject* Sender);
    void TabSet1Click(TObject* Sender);
    void ConnectButtonClick(TObject* Sender);
    void DisconnectButtonClick(TObject* Sender);
    void SetupButtonClick(TObject* Sender);
    void Button3Click(TObject* Sender);
    void Button4Click(TObject* Sender);
    void Button10Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void Button5Click(TObject* Sender);
    void Button6Click(TObject* Sender);
    void Button7Click(TObject* Sender);
    void Button8Click(TObject* Sender);
    void Button9Click(TObject* Sender);
    void Button12Click(TObject* Sender);

protected:
    void closeEvent(QCloseEvent* aEvent) override;

private:
    void BindEvents();
    // The common steps of a request button: the request line, then aCall inside a guard
    // that logs the error's message (when there is one) and "Failed".
    void Request(const std::string& aLine, const std::function<void()>& aCall);
    std::string Number() const;
    std::string NickText() const;
    std::string MemoText() const;

    std::unique_ptr<Ui::TKAVUForm> FUi;
};

// The one main window, from its creation to its destruction.
extern TKAVUForm* KAVUForm;

// The section of the saved inputs.
extern const char* const SectionSave; // "KAVU-Save"
