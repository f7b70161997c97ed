// SPDX-License-Identifier: MIT
#pragma once
// The maximum length of a line edit counted in Shift_JIS bytes, as the program stores it.

#include <QValidator>

class QLineEdit;

/// Bounds typing the way an edit's length limit does on Windows: an insertion that does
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
