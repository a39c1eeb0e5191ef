// A tab strip without pages of its own; its owner shows what belongs to the chosen tab.
#pragma once

#include <QStringList>
#include <QTabBar>

class TTabSet : public QTabBar {
    Q_OBJECT
    // The tabs' captions, settable from a form ("&" marks the accelerator letter).
    Q_PROPERTY(QStringList tabs READ tabs WRITE setTabs)

public:
    explicit TTabSet(QWidget* aParent = nullptr);

    QStringList tabs() const;
    void setTabs(const QStringList& aTabs);
};
