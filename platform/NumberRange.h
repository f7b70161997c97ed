// SPDX-License-Identifier: MIT
#pragma once
// A line edit that takes only a whole number from a range (CheckNumberInput).

#include <QValidator>

#include <functional>

class NumberRange : public QValidator
{
    Q_OBJECT

public:
    /// lastValid gives what the edit shows again when it is left with a number not yet
    /// whole (a "5" for a range from 30).
    NumberRange(int lowest, int highest, std::function<int()> lastValid, QObject *parent);

    State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;

private:
    int m_lowest;
    int m_highest;
    std::function<int()> m_lastValid;
};
