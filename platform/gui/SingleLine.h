// Single-line edits that never hold a line break, so no value typed or pasted into one can
// split a line of a line-based file (the settings file) or a log entry.
#pragma once

class QLineEdit;
class QWidget;

// From now on CR and LF are dropped from whatever the operator types, pastes or drops into
// aEdit; the rest of the text stays as it came. Text a program puts into a read-only edit is
// left as it is (such a field mirrors data and takes no input). An edit that has a validator
// of its own (a spin box's, which admits a number only) keeps it and is left alone.
void KeepSingleLine(QLineEdit* aEdit);
// KeepSingleLine for every line edit inside aRoot, editable combo boxes' included.
void KeepSingleLineEdits(QWidget* aRoot);
