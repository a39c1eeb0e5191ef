// Both programs' windows on a real X display, as their start-up builds them: the titles as
// the X server holds them, and every caption whole at the font the windows get there.
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "client/KAVUClntF.h"
#include "client/KAVUsetdg.h"
#include "client/dm_KAVU.h"
#include "display/tests/DisplaySupport.h"
#include "endtoend/tests/BothPrograms.h"
#include "platform/core/SysUtils.h"
#include "platform/gui/Application.h"
#include "platform/gui/QtText.h"
#include "platform/protect/tests/TestConfigHome.h"
#include "ui_KAVUClntF.h"
#include "ui_KAVUsetdg.h"

namespace {

using displaytest::WaitMs;

// ---------------------------------------------------------------------------
// Titles

// The value of a text property as xprop prints it (NAME = "value"), its escapes undone;
// the whole output when there is none.
std::string PropertyValue(const std::string& aOutput, const std::string& aName) {
    const std::string head = aName + " = \"";
    const size_t start = aOutput.find(head);
    if (start == std::string::npos)
        return "<" + aOutput + ">";
    std::string value;
    for (size_t i = start + head.size(); i < aOutput.size() && aOutput[i] != '"'; ++i) {
        if (aOutput[i] == '\\' && i + 1 < aOutput.size())
            ++i;
        value += aOutput[i];
    }
    return value;
}

// The window's title as the X server holds it, read by xprop: its _NET_WM_NAME and its
// WM_NAME, which must agree.
std::string XTitle(QWidget& aWindow) {
    // Whatever Qt still holds for the server reaches it first.
    QGuiApplication::sync();
    char command[128];
    std::snprintf(command, sizeof command, "xprop -id 0x%llx -notype _NET_WM_NAME WM_NAME 2>&1",
                  static_cast<unsigned long long>(aWindow.winId()));
    std::string output;
    if (FILE* p = ::popen(command, "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            output.append(buf, n);
        if (::pclose(p) != 0)
            return "<xprop failed: " + output + ">";
    } else {
        return "<cannot run xprop>";
    }
    const std::string net = PropertyValue(output, "_NET_WM_NAME");
    const std::string wm = PropertyValue(output, "WM_NAME");
    return net == wm ? net : net + " | WM_NAME " + wm;
}

// ---------------------------------------------------------------------------
// Captions

// A caption's width in the control's font; a mnemonic's "&" takes no room.
int TextWidth(const QWidget& aControl, const QString& aText, bool aMnemonic) {
    return aControl.fontMetrics().size(aMnemonic ? Qt::TextShowMnemonic : 0, aText).width();
}

struct TCaption {
    QWidget* Control;
    QString Text;
    int Needs; // the text and the room that the control's style takes beside it
};

// Room beside the text, as the control's style lays the control out.
int PushButtonRoom(QPushButton& aButton) {
    QStyleOptionButton opt;
    opt.initFrom(&aButton);
    opt.text = aButton.text();
    if (aButton.isDefault() || aButton.autoDefault())
        opt.features |= QStyleOptionButton::AutoDefaultButton;
    QStyle* s = aButton.style();
    int room = s->pixelMetric(QStyle::PM_ButtonMargin, &opt, &aButton) +
               2 * s->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, &aButton);
    if (opt.features & QStyleOptionButton::AutoDefaultButton)
        room += 2 * s->pixelMetric(QStyle::PM_ButtonDefaultIndicator, &opt, &aButton);
    return room;
}

int CheckBoxRoom(QCheckBox& aBox) {
    QStyleOptionButton opt;
    opt.initFrom(&aBox);
    opt.text = aBox.text();
    QStyle* s = aBox.style();
    return s->pixelMetric(QStyle::PM_IndicatorWidth, &opt, &aBox) +
           s->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &opt, &aBox);
}

int LabelRoom(QLabel& aLabel) {
    return aLabel.width() - aLabel.contentsRect().width() + 2 * aLabel.margin();
}

// The arrow and the frame: everything outside the field the item is drawn in, and the
// pixel the label keeps free on either side of that field.
int ComboBoxRoom(QComboBox& aBox, const QString& aItem) {
    QStyleOptionComboBox opt;
    opt.initFrom(&aBox);
    opt.editable = aBox.isEditable();
    opt.frame = aBox.hasFrame();
    opt.currentText = aItem;
    opt.subControls = QStyle::SC_All;
    const QRect field = aBox.style()->subControlRect(QStyle::CC_ComboBox, &opt,
                                                     QStyle::SC_ComboBoxEditField, &aBox);
    return aBox.width() - field.width() + 2;
}

// Every control of aWindow with a caption: its push buttons, check boxes, labels and
// drop-down lists.
std::vector<QWidget*> CaptionedControls(QWidget& aWindow) {
    std::vector<QWidget*> r;
    for (QWidget* w : aWindow.findChildren<QWidget*>())
        if (qobject_cast<QPushButton*>(w) || qobject_cast<QCheckBox*>(w) ||
            qobject_cast<QLabel*>(w) || qobject_cast<QComboBox*>(w))
            r.push_back(w);
    return r;
}

// The captions aWindow shows now: those of its visible controls, every item of a list.
std::vector<TCaption> ShownCaptions(QWidget& aWindow) {
    std::vector<TCaption> r;
    for (QWidget* w : CaptionedControls(aWindow)) {
        if (!w->isVisible())
            continue;
        if (auto* b = qobject_cast<QPushButton*>(w))
            r.push_back({w, b->text(), TextWidth(*b, b->text(), true) + PushButtonRoom(*b)});
        else if (auto* c = qobject_cast<QCheckBox*>(w))
            r.push_back({w, c->text(), TextWidth(*c, c->text(), true) + CheckBoxRoom(*c)});
        else if (auto* l = qobject_cast<QLabel*>(w))
            // A label shows its "&" as a mnemonic only when it has a buddy.
            r.push_back({w, l->text(), TextWidth(*l, l->text(), l->buddy()) + LabelRoom(*l)});
        else if (auto* cb = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < cb->count(); ++i)
                r.push_back(
                    {w, cb->itemText(i),
                     TextWidth(*cb, cb->itemText(i), false) + ComboBoxRoom(*cb, cb->itemText(i))});
    }
    return r;
}

// The first of aControl's parents, up to aWindow, that does not hold it whole; null when
// every one does.
QWidget* ClippingParent(QWidget& aControl, QWidget& aWindow) {
    const QRect own(aControl.mapTo(&aWindow, QPoint(0, 0)), aControl.size());
    for (QWidget* p = aControl.parentWidget(); p; p = p->parentWidget()) {
        if (!QRect(p->mapTo(&aWindow, QPoint(0, 0)), p->size()).contains(own))
            return p;
        if (p == &aWindow)
            break;
    }
    return nullptr;
}

// Every caption aWindow shows fits its control, and every such control lies whole inside
// its parents; the controls checked are added to aChecked.
::testing::AssertionResult CaptionsWhole(QWidget& aWindow, std::set<QWidget*>& aChecked) {
    // Layouts requested by the last change are done.
    QApplication::processEvents();
    std::string cut;
    for (const TCaption& c : ShownCaptions(aWindow)) {
        const std::string name = c.Control->objectName().toStdString();
        if (c.Needs > c.Control->width())
            cut += "\n  " + name + " \"" + StrOf(c.Text) + "\" needs " + std::to_string(c.Needs) +
                   " px, has " + std::to_string(c.Control->width());
        if (!aChecked.count(c.Control))
            if (QWidget* p = ClippingParent(*c.Control, aWindow))
                cut += "\n  " + name + " reaches out of " + p->objectName().toStdString();
        aChecked.insert(c.Control);
    }
    if (cut.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << aWindow.objectName().toStdString() << " cuts captions:" << cut;
}

// Every captioned control of aWindow was among those checked.
::testing::AssertionResult AllChecked(QWidget& aWindow, const std::set<QWidget*>& aChecked) {
    std::string missed;
    for (QWidget* w : CaptionedControls(aWindow))
        if (!aChecked.count(w))
            missed += " " + w->objectName().toStdString();
    if (missed.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << aWindow.objectName().toStdString() << " never showed:" << missed;
}

// ---------------------------------------------------------------------------

// The client program and the test server in this process, the client's settings made for
// the test; the two connect when a test asks.
class DisplayTest : public endtoend::TBothProgramsTest {
protected:
    void SetUp() override {
        if (!displaytest::NoDisplay().empty())
            GTEST_SKIP() << displaytest::NoDisplay();
        std::ofstream(IniName, std::ios::binary)
            << "[KAVU-Client]\r\nLogFile=NUL\r\nHttpLogFile=NUL\r\n"
            << "GPHTTPConnectionTimeout=" << WaitMs << "\r\nHTTPReadTimeout=" << WaitMs
            << "\r\n[KAVU]\r\nGP_IP_XA_GP=127.0.0.1:0\r\nGP_PATH=/gw\r\n"
               "XA_IP_GP_XA=127.0.0.1:0\r\nXA_PATH=/cb\r\nUser=app\r\nPassword=secret\r\n";
        StartBoth(IniName);
    }

    // Presses "&Setup..."; aAct runs on the dialog once it shows, then Cancel closes it. A
    // dialog that never shows is closed after WaitMs and the test fails.
    void RunSetup(const std::function<void(TKAVUSetupDlg&)>& aAct) {
        bool acted = false;
        QTimer poll;
        const int64_t deadline = MonotonicMs() + WaitMs;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dlg = dynamic_cast<TKAVUSetupDlg*>(QApplication::activeModalWidget());
            if (dlg && dlg->isVisible() && !acted) {
                acted = true;
                aAct(*dlg);
                dlg->Form().CancelBtn->click();
            } else if (MonotonicMs() > deadline) {
                if (QWidget* w = QApplication::activeModalWidget())
                    w->close();
            }
        });
        poll.start(5);
        KAVUForm->Form().SetupButton->click();
        EXPECT_TRUE(acted) << "the settings dialog did not show";
    }

    TTestConfigHome Home;
    const std::string Dir = Home.Dir();
    const std::string IniName = Dir + "/KAVUClnt.INI";
};

TEST_F(DisplayTest, TitlesAreTheWindowsCaptionsAlone) {
    ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb");
    EXPECT_EQ(XTitle(*KAVUForm), "KAVU client 1.00");
    EXPECT_EQ(XTitle(*Server), "KAVU server");
    RunSetup([&](TKAVUSetupDlg& aDlg) { EXPECT_EQ(XTitle(aDlg), "Setings (" + IniName + ")"); });
    // The application keeps its own title, the caption of its message boxes.
    EXPECT_EQ(Application()->Title(), "KAVU Client");
}

TEST_F(DisplayTest, EveryCaptionShowsWholeOnEveryPage) {
    std::set<QWidget*> checked;
    RunSetup([&](TKAVUSetupDlg& aDlg) {
        EXPECT_TRUE(CaptionsWhole(aDlg, checked));
        EXPECT_TRUE(AllChecked(aDlg, checked));
    });

    EXPECT_TRUE(CaptionsWhole(*Server, checked));
    EXPECT_TRUE(AllChecked(*Server, checked));

    // Connected, the request buttons show; each tab shows its input and button pages.
    Ui::TKAVUForm& f = KAVUForm->Form();
    EXPECT_TRUE(CaptionsWhole(*KAVUForm, checked));
    f.ConnectButton->click();
    ASSERT_TRUE(KAVUDM->KAVUClient->Active());
    for (int page = 0; page < f.TabSet1->count(); ++page) {
        f.TabSet1->setCurrentIndex(page);
        ASSERT_EQ(f.Notebook1->currentIndex(), page);
        EXPECT_TRUE(CaptionsWhole(*KAVUForm, checked)) << "page " << page;
    }
    EXPECT_TRUE(AllChecked(*KAVUForm, checked));
}

} // namespace
