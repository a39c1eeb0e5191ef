/*
 * Tests the widget classes: TTimer's ticks, its wait for loading and its guard against re-entry;
 * RunEvent's handling of escaped exceptions; TTabSet's captions and change signal; TStatusBar's
 * panels, texts and clicks; and the single-line validator on pasted, typed, input-method and
 * read-only text. Each wait is bounded by WaitMs through ProcessMessagesUntil, and TBoxCapture
 * captures message boxes.
 */
#include <functional>

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include "platform/core/Sync.h"
#include "platform/core/SysUtils.h"
#include "platform/gui/Application.h"
#include "platform/gui/SingleLine.h"
#include "platform/gui/StatusBar.h"
#include "platform/gui/TabSet.h"
#include "platform/gui/Timer.h"
#include "platform/gui/testing/QtTesting.h"
#include "platform/gui/tests/BoxCapture.h"

using guitest::TBoxCapture;

namespace {

using qttest::WaitMs;

TEST(Timer, TicksInTheMainThreadWhileEnabled) {
    TComponentPtr<TTimer> timer(new TTimer(nullptr));
    EXPECT_TRUE(timer->Enabled());
    EXPECT_EQ(timer->Interval(), 1000u);
    int ticks = 0;
    bool mainThread = true;
    timer->OnTimer = [&](TObject* Sender) {
        EXPECT_EQ(Sender, timer.get());
        mainThread = mainThread && TApplication::InMainThread();
        ++ticks;
    };
    // The timer is enabled from creation, so shortening the interval alone starts it ticking every
    // 10 ms.
    timer->SetInterval(10);
    ASSERT_TRUE(ProcessMessagesUntil([&] { return ticks >= 3; }, WaitMs));
    EXPECT_TRUE(mainThread);
    // Disabling stops the timer; enabling it again with interval 0 still leaves it stopped.
    timer->SetEnabled(false);
    EXPECT_FALSE(timer->Running());
    timer->SetEnabled(true);
    timer->SetInterval(0);
    EXPECT_FALSE(timer->Running());
}

TEST(Timer, WaitsForItsOwnersLoadingToEnd) {
    TComponentPtr<TComponent> owner(new TComponent(nullptr));
    auto* timer = new TTimer(owner.get());
    owner->BeginLoading();
    // While the owner loads, a new interval leaves the timer stopped, and Loaded then starts it.
    timer->SetInterval(10);
    EXPECT_FALSE(timer->Running());
    timer->Loaded();
    EXPECT_TRUE(timer->Running());
}

TEST(Timer, IsNotReenteredAndShowsWhatEscapes) {
    TBoxCapture box;
    TComponentPtr<TTimer> timer(new TTimer(nullptr));
    int depth = 0, maxDepth = 0, ticks = 0;
    // The first tick runs a nested loop for 60 ms while 5 ms ticks come due; maxDepth 1 shows that
    // each of them was skipped. The second tick throws, and its message lands in the captured box.
    timer->OnTimer = [&](TObject*) {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        ++ticks;
        if (ticks == 1) {
            // Handling events inside the handler lets later ticks come due.
            const int64_t until = MonotonicMs() + 60;
            ProcessMessagesUntil([&] { return MonotonicMs() >= until; }, WaitMs);
        }
        --depth;
        if (ticks == 2)
            throw Exception("tick failed");
    };
    timer->SetInterval(5);
    ASSERT_TRUE(ProcessMessagesUntil([&] { return box.Count > 0; }, WaitMs));
    EXPECT_EQ(maxDepth, 1);
    EXPECT_EQ(box.Text, "tick failed");
    EXPECT_TRUE(timer->Running()); // the timer itself goes on
}

TEST(RunEvent, ShowsWhatEscapesAHandler) {
    TBoxCapture box;
    bool ran = false;
    RunEvent([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(box.Count, 0);
    RunEvent([] { throw Exception("Phone number is empty"); });
    EXPECT_EQ(box.Text, "Phone number is empty");
    // EAbort is silent, so the count stays at 1.
    RunEvent([] { throw EAbort(); });
    EXPECT_EQ(box.Count, 1);
}

TEST(TabSet, TabsFromAListAndAChangeSignal) {
    TTabSet tabs;
    // The captions keep their "&" marks as given, and the first tab becomes current.
    tabs.setTabs({"&SMS", "&Nick/Score", "&MMS"});
    EXPECT_EQ(tabs.count(), 3);
    EXPECT_EQ(tabs.currentIndex(), 0);
    EXPECT_EQ(tabs.tabs(), (QStringList{"&SMS", "&Nick/Score", "&MMS"}));
    int changed = -1;
    QObject::connect(&tabs, &QTabBar::currentChanged, [&](int i) { changed = i; });
    // currentChanged is connected after setTabs, so only this change is seen.
    tabs.setCurrentIndex(2);
    EXPECT_EQ(changed, 2);
}

TEST(StatusBar, PanelsTextsAndClicks) {
    TStatusBar bar;
    // The first two panels are fixed at 250 and 80. The last takes what is left of 420, at least
    // 80.
    bar.setPanels({"250 left", "80 center", "80 right"});
    bar.resize(420, 20);
    bar.show();
    ASSERT_EQ(bar.PanelCount(), 3);
    auto labels = bar.findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 3);
    EXPECT_EQ(labels[0]->width(), 250);
    EXPECT_TRUE(labels[1]->alignment() & Qt::AlignHCenter);
    EXPECT_TRUE(labels[2]->alignment() & Qt::AlignRight);
    bar.SetPanelText(1, "3 h 7 s");
    EXPECT_EQ(bar.PanelText(1), "3 h 7 s");
    // Index 3 is one past the last of the three panels.
    EXPECT_THROW(bar.PanelText(3), EListError);

    int clicks = 0;
    QObject::connect(&bar, &TStatusBar::clicked, [&] { ++clicks; });
    // The label passes the press on to the bar, whose mousePressEvent accepts it, so the release
    // also comes to the bar.
    QTest::mouseClick(labels[2], Qt::LeftButton); // over a panel
    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(clicks, 2);
}

TEST(SingleLine, LineBreaksNeverEnterAnEdit) {
    QWidget root;
    auto* edit = new QLineEdit(&root);
    auto* combo = new QComboBox(&root);
    combo->setEditable(true);
    auto* mirror = new QLineEdit(&root);
    mirror->setReadOnly(true);
    auto* spin = new QSpinBox(&root);
    // The spin box's own validator is recorded to show that KeepSingleLineEdits leaves it in
    // place.
    const QValidator* spinValidator = spin->findChild<QLineEdit*>()->validator();
    KeepSingleLineEdits(&root);
    EXPECT_EQ(spin->findChild<QLineEdit*>()->validator(), spinValidator);

    const struct {
        const char* Name;
        QLineEdit* Edit;
        std::function<void(QLineEdit*)> Act;
        QString Text;
        int Cursor;
    } cases[] = {
        {"pasted", edit,
         [](QLineEdit* e) {
             // LF, CRLF and the final CR are dropped, and the cursor ends after the 31 characters
             // that remain.
             QGuiApplication::clipboard()->setText("420\n[KAVU]\r\nGP_IP_XA_GP=10.9.9.9:1\r");
             QTest::keySequence(e, QKeySequence::Paste);
         },
         "420[KAVU]GP_IP_XA_GP=10.9.9.9:1", 31},
        {"committed by an input method inside the text", edit,
         [](QLineEdit* e) {
             e->setText("xy");
             e->setCursorPosition(1);
             // Committing "1\n\r2\n" at cursor 1 of "xy" gives "x1\n\r2\ny" with the cursor at 6.
             // Its three breaks all stand before the cursor and go, leaving "x12y" with the cursor
             // at 3.
             QInputMethodEvent im;
             im.setCommitString("1\n\r2\n");
             QCoreApplication::sendEvent(e, &im);
         },
         "x12y", 3},
        {"typed line break keys", combo->lineEdit(),
         [](QLineEdit* e) {
             e->clear();
             QTest::keyClicks(e, "a");
             // Neither the Return key nor a key event carrying "\n" leaves a break, and the pasted
             // "b\nc" loses its own.
             QTest::keyClick(e, Qt::Key_Return);
             QTest::sendKeyEvent(QTest::Click, e, Qt::Key_unknown, '\n', Qt::NoModifier);
             QGuiApplication::clipboard()->setText("b\nc");
             QTest::keySequence(e, QKeySequence::Paste);
         },
         "abc", 3},
        {"a read-only mirror keeps what the program shows", mirror,
         [](QLineEdit* e) { e->setText("\n\x0B"); }, "\n\x0B", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Act(c.Edit);
        EXPECT_EQ(c.Edit->text().toStdString(), c.Text.toStdString());
        EXPECT_EQ(c.Edit->cursorPosition(), c.Cursor);
    }
}

} // namespace
