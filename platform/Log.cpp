// SPDX-License-Identifier: MIT
#include "platform/Log.h"

#include <QByteArray>
#include <QString>

Q_LOGGING_CATEGORY(lcWeb, "kiroru.web", QtWarningMsg)
// Info too: when the family link stands, and over what, is worth a line in the journal.
Q_LOGGING_CATEGORY(lcFamily, "kiroru.family", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTalk, "kiroru.talk", QtWarningMsg)
Q_LOGGING_CATEGORY(lcFiles, "kiroru.files", QtWarningMsg)
Q_LOGGING_CATEGORY(lcNet, "kiroru.net", QtWarningMsg)
Q_LOGGING_CATEGORY(lcInput, "kiroru.input", QtInfoMsg)

namespace Log {

void Setup(const char *program, bool verbose)
{
    // A message without a category reads just as program and text.
    qSetMessagePattern(QString::fromUtf8(program) + QStringLiteral(": %{if-category}%{category}: %{endif}%{message}"));
    if (verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("kiroru.*=true"));
}

} // namespace Log
