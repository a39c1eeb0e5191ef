/*
 * A tab bar with its tabs on the bottom edge and no base line; its captions are read and set as
 * one list.
 */
#include "platform/gui/TabSet.h"

TTabSet::TTabSet(QWidget* aParent) : QTabBar(aParent) {
    setShape(QTabBar::RoundedSouth);
    setDrawBase(false);
}

QStringList TTabSet::tabs() const {
    QStringList r;
    for (int i = 0; i < count(); ++i)
        r << tabText(i);
    return r;
}

void TTabSet::setTabs(const QStringList& aTabs) {
    // The blocker lasts through setCurrentIndex, so replacing the tabs emits no currentChanged at
    // all.
    const QSignalBlocker quiet(this);
    while (count() > 0)
        removeTab(0);
    for (const QString& t : aTabs)
        addTab(t);
    setCurrentIndex(aTabs.isEmpty() ? -1 : 0);
}
