// SPDX-License-Identifier: MIT
#pragma once
// Which input method Qt talks to on X11, chosen before the application object exists
// (Qt reads QT_IM_MODULE once, while it opens the display).

#include <QString>
#include <QStringList>

#include <functional>

namespace InputMethod {

/// What the session says about input methods.
struct Session
{
    QString qpaPlatform; ///< QT_QPA_PLATFORM
    QString display;     ///< DISPLAY
    QString waylandDisplay;
    QString imModule;    ///< QT_IM_MODULE
    QString xModifiers;  ///< XMODIFIERS
};

/// The input context module to use in place of the session's, empty to leave it alone.
/// Qt 6 on X11 has no XIM fallback: with QT_IM_MODULE unset, or naming a module that is not
/// installed, typing goes past a running IBus or Fcitx 5. Both speak IBus's protocol
/// (Fcitx 5 through its IBus front end), whose context comes with Qt's GUI library.
/// A module the person named that is installed is never replaced. installedModules is asked
/// only where the session could need the fallback.
QString Fallback(const Session &session, const std::function<QStringList()> &installedModules);

/// The keys of the input context plugins Qt can load (QT_PLUGIN_PATH and Qt's own folder).
QStringList InstalledModules();

/// Sets QT_IM_MODULE when Fallback says so, and logs one line saying why.
void ChooseBeforeApplication();

} // namespace InputMethod
