// SPDX-License-Identifier: MIT
#include "platform/MessageBox.h"

#include "platform/Application.h"
#include "platform/Text.h"

#include <QMessageBox>

namespace {

// Shows a modal box, or hands it to a stored responder that answers instead, kept in a
// function-local static that is built on first use.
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
    // Qt has one icon for both.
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
    const bool question = buttons == Buttons::OkCancel;
    QMessageBox box(qtIcon(icon), title, ToQString(text),
                    question ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok);
    // A question is answered on purpose: Enter alone does not say yes.
    if (question)
        box.setDefaultButton(QMessageBox::Cancel);
    const int answer = box.exec();
    return !question || answer == QMessageBox::Ok ? Result::Ok : Result::Cancel;
}

// An empty responder brings the boxes back to the screen.
void SetResponder(Responder newResponder)
{
    responder() = std::move(newResponder);
}

} // namespace MessageBox
