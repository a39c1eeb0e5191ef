// The settings dialog: the client's log files and timeouts, and the connection settings.
#pragma once

#include <memory>

#include <QDialog>

#include "platform/core/Classes.h"

namespace Ui {
class TKAVUSetupDlg;
}
class QShowEvent;

class TKAVUSetupDlg : public QDialog, public TComponent {
public:
    explicit TKAVUSetupDlg(QWidget* aParent = nullptr);
    ~TKAVUSetupDlg() override;

    Ui::TKAVUSetupDlg& Form() noexcept { return *FUi; }

    // The controls of group box KAVU, each named like its key, in the order in which they
    // are read and written.
    static constexpr const char* KAVUControls[] = {
        "User",        "Password",       "APP_ADDR",   "GP_IP_XA_GP",   "GP_IP_GP_XA",
        "GP_PATH",     "GP_SSL_METHOD",  "GP_SSL_CRT", "GP_SSL_KEY",    "GP_SSL_ROOT_CRT",
        "XA_IP_XA_GP", "XA_IP_GP_XA",    "XA_PATH",    "XA_SSL_METHOD", "XA_SSL_CRT",
        "XA_SSL_KEY",  "XA_SSL_ROOT_CRT"};

    void FormShow(TObject* Sender);

protected:
    void showEvent(QShowEvent* aEvent) override;

private:
    std::unique_ptr<Ui::TKAVUSetupDlg> FUi;
};
