// SPDX-License-Identifier: MIT
#include "platform/SjisByteLimit.h"

#include "platform/Text.h"

#include <QLineEdit>

#include <algorithm>

namespace {

qsizetype bytes(const QString &text)
{
    return static_cast<qsizetype>(FromQString(text).size());
}

} // namespace

void ShowAsStored(QString &input, int &pos)
{
    const QString stored = ToQString(FromQString(input));
    if (stored == input)
        return;
    // Each character is converted on its own, so the text before the cursor converts to the
    // start of the whole.
    pos = static_cast<int>(ToQString(FromQString(input.left(pos))).size());
    input = stored;
}

QValidator::State SjisText::validate(QString &input, int &pos) const
{
    ShowAsStored(input, pos);
    return Acceptable;
}

SjisByteLimit::SjisByteLimit(int limit, QLineEdit &edit) : QValidator(&edit), m_edit(edit), m_limit(limit)
{
    m_last = edit.text();
    edit.setValidator(this);
}

void SjisByteLimit::setText(const QString &text)
{
    m_last = text;
    m_edit.setText(text);
}

QValidator::State SjisByteLimit::validate(QString &input, int &pos) const
{
    ShowAsStored(input, pos);
    const qsizetype allowed = std::max<qsizetype>(m_limit, bytes(m_last));
    // The characters just before the cursor are the ones being inserted.
    while (bytes(input) > allowed && pos > 0) {
        int width = 1;
        if (pos >= 2 && input[pos - 1].isLowSurrogate() && input[pos - 2].isHighSurrogate())
            width = 2;
        input.remove(pos - width, width);
        pos -= width;
    }
    if (bytes(input) > allowed)
        return Invalid;
    m_last = input;
    return Acceptable;
}
