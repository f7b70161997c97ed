#include "app/Unit1.h"
#include "talk/untTalk.h"
#include "platform/Application.h"
#include "platform/Text.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The mascot lives in the tray: closing a dialog must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    std::string error;
    if (!Application::ParseArguments(QApplication::arguments(), error)) {
        std::fprintf(stderr, "kiroru: %s\nusage: kiroru [--dir FOLDER]\n", error.c_str());
        return 2;
    }
    Application::SetTitle(Sjis("TIKO!キロル"));
    Application::EndOnTerminationSignals();
    TForm1 form;
    TfrmTalk frmTalk(form);
    return QApplication::exec();
}
