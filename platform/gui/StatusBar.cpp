/*
 * Builds one sunken label per panel description and lays the labels out left to right in the
 * frame's horizontal layout. It reports a left click released over the bar as clicked(). setPanels
 * replaces every label, so a label pointer taken earlier does not outlive the next call. PanelText
 * and SetPanelText go through Panel's bounds check and convert between 8-bit text and QString.
 */
#include "platform/gui/StatusBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

#include "platform/core/SysUtils.h"
#include "platform/gui/QtText.h"

TStatusBar::TStatusBar(QWidget* aParent) : QFrame(aParent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 1, 2, 1);
    layout->setSpacing(2);
}

void TStatusBar::setPanels(const QStringList& aPanels) {
    // Deleting the earlier labels also takes them out of the layout before the new set is added.
    for (QLabel* l : FLabels)
        delete l;
    FLabels.clear();
    FPanels = aPanels;
    for (int i = 0; i < aPanels.size(); ++i) {
        // For example, "80 center" gives width 80 and a centred text. A missing or non-numeric
        // width gives 0, and a missing alignment gives left.
        const QStringList parts = aPanels[i].split(' ', Qt::SkipEmptyParts);
        auto* label = new QLabel(this);
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        const QString align = parts.size() > 1 ? parts[1].toLower() : QString("left");
        label->setAlignment(Qt::AlignVCenter | (align == "right"    ? Qt::AlignRight
                                                : align == "center" ? Qt::AlignHCenter
                                                                    : Qt::AlignLeft));
        const int width = parts.isEmpty() ? 0 : parts[0].toInt();
        // Every panel but the last gets a fixed width. The last gets its width only as a minimum
        // and stretch factor 1, so it takes the space left over.
        const bool last = i + 1 == aPanels.size();
        if (last) {
            label->setMinimumWidth(width);
        } else {
            label->setFixedWidth(width);
        }
        static_cast<QHBoxLayout*>(layout())->addWidget(label, last ? 1 : 0);
        FLabels.push_back(label);
    }
}

QLabel* TStatusBar::Panel(int aIndex) const {
    if (aIndex < 0 || aIndex >= PanelCount())
        throw EListError(Format("List index out of bounds (%d)", aIndex));
    return FLabels[static_cast<size_t>(aIndex)];
}

std::string TStatusBar::PanelText(int aIndex) const {
    return StrOf(Panel(aIndex)->text());
}

void TStatusBar::SetPanelText(int aIndex, const std::string& aText) {
    Panel(aIndex)->setText(QStr(aText));
}

void TStatusBar::mousePressEvent(QMouseEvent* aEvent) {
    // Taken here, so that the release comes here too, also over a panel.
    aEvent->accept();
}

void TStatusBar::mouseReleaseEvent(QMouseEvent* aEvent) {
    QFrame::mouseReleaseEvent(aEvent);
    // Only a left-button release inside the bar's rectangle counts, so a press that is dragged off
    // the bar and released outside it is no click.
    if (aEvent->button() == Qt::LeftButton && rect().contains(aEvent->position().toPoint()))
        emit clicked();
}
