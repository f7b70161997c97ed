// SPDX-License-Identifier: MIT
#include "platform/MessageBox.h"

#include "platform/Application.h"
#include "platform/Text.h"

#include <QMessageBox>

namespace {

MessageBox::Responder &responder()
{
    static MessageBox::Responder instance;
    return instance;
}

QMessageBox::Icon qtIcon(MessageBox::Icon icon)
{
    switch (icon) {
    case MessageBox::Icon::None:
        return QMessageBox::NoIcon;
    case MessageBox::Icon::Information:
        return QMessageBox::Information;
    case MessageBox::Icon::Warning:
    case MessageBox::Icon::Exclamation:
        return QMessageBox::Warning;
    case MessageBox::Icon::Error:
        return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

} // namespace

namespace MessageBox {

Result Show(const std::string &text, const std::string &caption, Icon icon, Buttons buttons)
{
    // The goodbye wait handles no event: a box would hold the program open behind it; a
    // question is then left unanswered.
    if (Application::Sleeping())
        return buttons == Buttons::Ok ? Result::Ok : Result::Cancel;
    if (responder())
        return responder()({text, caption, icon, buttons});
    const QString title = Application::ProfileTitle(ToQString(caption));
    if (buttons == Buttons::Ok) {
        QMessageBox box(qtIcon(icon), title, ToQString(text), QMessageBox::Ok);
        box.exec();
        return Result::Ok;
    }
    QMessageBox box(qtIcon(icon), title, ToQString(text), QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Ok ? Result::Ok : Result::Cancel;
}

void SetResponder(Responder newResponder)
{
    responder() = std::move(newResponder);
}

} // namespace MessageBox
