// SPDX-License-Identifier: MIT
#pragma once
// Tells when files or folders on disk change: a file written, added, removed or renamed.

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

class FileWatch : public QObject
{
    Q_OBJECT

public:
    explicit FileWatch(QObject *parent = nullptr);

    /// Watches these folders (their entries come and go) and files (their bytes change),
    /// in place of what was watched before; a path that does not exist is left out.
    void SetPaths(const std::vector<std::string> &paths);

    /// Called once after a burst of changes has settled: an editor's save is several steps
    /// (a new file, a rename, the old one's removal), and one look afterwards sees them all.
    std::function<void()> OnChanged;

    /// How long changes must be quiet before OnChanged, in milliseconds.
    static constexpr int SettleMs = 250;

private:
    QFileSystemWatcher m_watcher;
    QTimer m_settle;
};
