// SPDX-License-Identifier: MIT
#include "platform/InputMethod.h"

#include "platform/Log.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPluginLoader>

namespace InputMethod {

namespace {

/// Qt's platform when it opens the display: the first one QT_QPA_PLATFORM names, else xcb
/// where only an X display is there. A Wayland session is left to Qt's own text input.
bool onX11(const Session &session)
{
    if (!session.qpaPlatform.isEmpty())
        return session.qpaPlatform.section(QLatin1Char(';'), 0, 0).section(QLatin1Char(':'), 0, 0) ==
               QLatin1String("xcb");
    return !session.display.isEmpty() && session.waylandDisplay.isEmpty();
}

/// The input method that XMODIFIERS names for X clients ("@im=ibus").
QString xInputMethod(const QString &modifiers)
{
    const qsizetype at = modifiers.indexOf(QLatin1String("@im="));
    if (at < 0)
        return QString();
    return modifiers.mid(at + 4).section(QLatin1Char('@'), 0, 0).trimmed();
}

} // namespace

QString Fallback(const Session &session, const std::function<QStringList()> &installedModules)
{
    const QString method = xInputMethod(session.xModifiers);
    if (!onX11(session) || (method != QLatin1String("ibus") && method != QLatin1String("fcitx")))
        return QString();
    // Reading the plugins' metadata opens each input-context plugin: only where it decides.
    const QStringList installed = installedModules();
    const QString ibus = QStringLiteral("ibus");
    if (!installed.contains(ibus, Qt::CaseInsensitive))
        return QString();
    if (!session.imModule.isEmpty() && installed.contains(session.imModule, Qt::CaseInsensitive))
        return QString();
    return ibus;
}

QStringList InstalledModules()
{
    QStringList folders = qEnvironmentVariable("QT_PLUGIN_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath);
    QStringList keys;
    for (const QString &folder : folders) {
        const QDir plugins(folder + QLatin1String("/platforminputcontexts"));
        for (const QString &file : plugins.entryList(QDir::Files)) {
            // The plugin's metadata is read from the file without loading it.
            const QJsonObject meta =
                QPluginLoader(plugins.filePath(file)).metaData().value(QLatin1String("MetaData")).toObject();
            for (const QJsonValue &key : meta.value(QLatin1String("Keys")).toArray())
                keys << key.toString();
        }
    }
    return keys;
}

void ChooseBeforeApplication()
{
    const Session session{qEnvironmentVariable("QT_QPA_PLATFORM"), qEnvironmentVariable("DISPLAY"),
                          qEnvironmentVariable("WAYLAND_DISPLAY"), qEnvironmentVariable("QT_IM_MODULE"),
                          qEnvironmentVariable("XMODIFIERS")};
    const QString module = Fallback(session, InstalledModules);
    if (module.isEmpty())
        return;
    qputenv("QT_IM_MODULE", module.toUtf8());
    qCInfo(lcInput).noquote() << QStringLiteral("XMODIFIERS=%1 and QT_IM_MODULE %2: typing goes through Qt's %3 "
                                                "input context")
                                     .arg(session.xModifiers,
                                          session.imModule.isEmpty()
                                              ? QStringLiteral("unset")
                                              : QStringLiteral("=%1 not installed").arg(session.imModule),
                                          module);
}

} // namespace InputMethod
