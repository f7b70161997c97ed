// SPDX-License-Identifier: MIT
#pragma once
// Line edits that hold what the program stores in Shift_JIS: the text as it will be stored,
// and its maximum length counted in Shift_JIS bytes.

#include <QValidator>

class QLineEdit;

/// Puts in place of each character that Shift_JIS lacks the form it will be stored as, and
/// moves the cursor pos with the text before it.
void ShowAsStored(QString &input, int &pos);

/// An edit that shows a committed character Shift_JIS lacks as it will be stored, at once.
class SjisText : public QValidator
{
    Q_OBJECT

public:
    using QValidator::QValidator;

    State validate(QString &input, int &pos) const override;
};

/// Shows text as stored (as SjisText does), and bounds typing the way an edit's length limit
/// does on Windows: an insertion that does
/// not fit is cut back to what fits, and a longer text that the program put there stays
/// whole and may only shrink.
class SjisByteLimit : public QValidator
{
    Q_OBJECT

public:
    SjisByteLimit(int limit, QLineEdit &edit);

    /// Puts a text into the edit uncut, whatever its length.
    void setText(const QString &text);

    State validate(QString &input, int &pos) const override;

private:
    QLineEdit &m_edit;
    int m_limit;
    /// The last text let through; a text no longer than it is never cut.
    mutable QString m_last;
};
