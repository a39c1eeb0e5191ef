/*
 * Installs on a line edit a validator that strips CR and LF from its text after every change, and
 * KeepSingleLineEdits hands each line edit found under a widget to KeepSingleLine. An edit that
 * already has a validator keeps it, and a read-only edit's text passes unchanged.
 */
#include "platform/gui/SingleLine.h"

#include <QLineEdit>
#include <QValidator>

namespace {

// Checks the whole text after every change; strips the breaks and keeps the cursor where it
// stood among the characters that remain.
class TSingleLineValidator : public QValidator {
public:
    explicit TSingleLineValidator(QLineEdit* aEdit) : QValidator(aEdit), FEdit(aEdit) {}

    State validate(QString& aInput, int& aPos) const override {
        if (FEdit->isReadOnly())
            return Acceptable;
        QString kept;
        kept.reserve(aInput.size());
        int pos = aPos;
        for (qsizetype i = 0; i < aInput.size(); ++i) {
            const QChar c = aInput[i];
            if (c == u'\r' || c == u'\n') {
                // Only a break before the old cursor moves it left. For example, "a\nb" with aPos
                // 3 becomes "ab" with aPos 2.
                if (i < aPos)
                    --pos;
            } else {
                kept += c;
            }
        }
        // The text and the cursor are written back only when at least one break was dropped.
        if (kept.size() != aInput.size()) {
            aInput = kept;
            aPos = pos;
        }
        return Acceptable;
    }

private:
    QLineEdit* FEdit;
};

} // namespace

void KeepSingleLine(QLineEdit* aEdit) {
    if (aEdit && !aEdit->validator())
        aEdit->setValidator(new TSingleLineValidator(aEdit));
}

void KeepSingleLineEdits(QWidget* aRoot) {
    for (QLineEdit* edit : aRoot->findChildren<QLineEdit*>())
        KeepSingleLine(edit);
}
