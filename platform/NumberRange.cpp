// SPDX-License-Identifier: MIT
#include "platform/NumberRange.h"

#include "app/NumberField.h"

NumberRange::NumberRange(int lowest, int highest, std::function<int()> lastValid, QObject *parent)
    : QValidator(parent), m_lowest(lowest), m_highest(highest), m_lastValid(std::move(lastValid))
{
}

QValidator::State NumberRange::validate(QString &input, int &) const
{
    // Digits of other scripts (full-width ones an input method gives) are not ASCII digits.
    switch (CheckNumberInput(input.toStdString(), m_lowest, m_highest)) {
    case NumberInput::Acceptable:
        return Acceptable;
    case NumberInput::Intermediate:
        return Intermediate;
    case NumberInput::Invalid:
        break;
    }
    return Invalid;
}

void NumberRange::fixup(QString &input) const
{
    input = QString::number(m_lastValid());
}
