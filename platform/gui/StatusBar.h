// A status bar of fixed panels, each with a width and an alignment of its text.
#pragma once

#include <QFrame>
#include <QStringList>
#include <string>
#include <vector>

class QLabel;

class TStatusBar : public QFrame {
    Q_OBJECT
    // One entry per panel: its width in pixels and its alignment ("left", "center" or
    // "right"), such as "250 left". The last panel takes what is left of the width.
    Q_PROPERTY(QStringList panels READ panels WRITE setPanels)

public:
    explicit TStatusBar(QWidget* aParent = nullptr);

    QStringList panels() const { return FPanels; }
    void setPanels(const QStringList& aPanels);

    int PanelCount() const noexcept { return static_cast<int>(FLabels.size()); }
    // 8-bit text; an index outside the panels raises EListError.
    std::string PanelText(int aIndex) const;
    void SetPanelText(int aIndex, const std::string& aText);

signals:
    // A click anywhere on the bar.
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* aEvent) override;
    void mouseReleaseEvent(QMouseEvent* aEvent) override;

private:
    QLabel* Panel(int aIndex) const;

    QStringList FPanels;
    std::vector<QLabel*> FLabels; // children of the bar
};
