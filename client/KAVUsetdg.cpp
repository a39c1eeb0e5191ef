/*
 * Settings dialog built from its generated form: the constructor keeps every line edit single-line
 * and fixes the size. Each show that the program itself causes sets the title from the settings
 * file's name.
 */
#include "client/KAVUsetdg.h"

#include <QLayout>
#include <QShowEvent>

#include "framework/AuxProj.h"
#include "platform/gui/Application.h"
#include "platform/gui/QtText.h"
#include "platform/gui/SingleLine.h"
#include "ui_KAVUsetdg.h"

TKAVUSetupDlg::TKAVUSetupDlg(QWidget* aParent)
    : QDialog(aParent), TComponent(nullptr), FUi(std::make_unique<Ui::TKAVUSetupDlg>()) {
    FUi->setupUi(this);
    SetName("KAVUSetupDlg");
    // Every value goes into the settings file as one line.
    KeepSingleLineEdits(this);
    // A fixed dialog border.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

TKAVUSetupDlg::~TKAVUSetupDlg() = default;

void TKAVUSetupDlg::showEvent(QShowEvent* aEvent) {
    QDialog::showEvent(aEvent);
    // Spontaneous shows come from the window system, so only the program's own shows rerun
    // FormShow.
    if (!aEvent->spontaneous())
        RunEvent([this] { FormShow(this); });
}

void TKAVUSetupDlg::FormShow(TObject*) {
    setWindowTitle(QStr(Format("Setings (%s)", IniFileName.c_str())));
}
