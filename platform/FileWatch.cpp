// SPDX-License-Identifier: MIT
#include "platform/FileWatch.h"

#include "platform/Application.h"

#include <QFile>
#include <QFileInfo>

FileWatch::FileWatch(QObject *parent) : QObject(parent)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(SettleMs);
    // Each change restarts the running timer: changes at 0, 100 and 200 ms give one call at about
    // 450 ms.
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, &m_settle, qOverload<>(&QTimer::start));
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, &m_settle, qOverload<>(&QTimer::start));
    connect(&m_settle, &QTimer::timeout, this, [this] {
        if (OnChanged)
            Application::Guarded(OnChanged);
    });
}

// A settle already running is not stopped, so OnChanged can still fire for paths just dropped.
void FileWatch::SetPaths(const std::vector<std::string> &paths)
{
    if (const QStringList watched = m_watcher.files() + m_watcher.directories(); !watched.isEmpty())
        m_watcher.removePaths(watched);
    QStringList wanted;
    // A path created later is not picked up until SetPaths runs again.
    for (const std::string &path : paths)
        if (const QString name = QFile::decodeName(path.c_str()); QFileInfo::exists(name))
            wanted << name;
    if (!wanted.isEmpty())
        m_watcher.addPaths(wanted);
}
