// SPDX-License-Identifier: MIT
#pragma once
// Helpers every test area shares.

#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <string>
#include <string_view>

/// Shift_JIS bytes of a UTF-8 literal, so tests read in Japanese.
std::string sj(std::string_view utf8);
/// EUC-JP bytes of a UTF-8 literal, as a web page would send them; glibc's converter, so
/// the program's own conversion is checked against an independent one.
std::string euc(std::string_view utf8);
/// The bytes of a UTF-8 literal in another charset by glibc's converter ("ISO-2022-JP",
/// "UTF-16LE", ...), likewise.
std::string InCharset(const char *charset, std::string_view utf8);

/// Runs the event loop until the program is told to end; false when it is not within ms.
bool LoopEnds(int ms);

/// Reads a whole file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const QString &path);
/// Writes bytes to a file, replacing it; fails the calling test when it cannot.
bool WriteFileBytes(const QString &path, std::string_view bytes);
/// Makes every file in the folder look written two minutes ago, as seen by a later start.
void AgeFiles(const QString &folder);

/// Certificates for local TLS servers, made in folder with openssl: a test CA (ca.pem, ca.key),
/// a certificate it signed for localhost (server.pem, server.key) and a self-signed one for
/// localhost (self.pem, self.key). False when openssl fails.
bool MakeTestCertificates(const QString &folder);

/// The environment of the real program started by a test: offscreen, its runtime and
/// config folders in world (the runtime folder made), and no session bus, so that nothing
/// of the desktop of whoever runs the tests is touched.
QProcessEnvironment MascotEnvironment(const QString &world);

/// A port of 127.0.0.1 that refuses every connection while this lives: bound, never
/// listened on. Unlike a port closed after a probe, no other program on the machine can
/// take it meanwhile, and no outgoing connection is given it as its own end.
class RefusingPort
{
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

#include "platform/Balloons.h"
#include "platform/MessageBox.h"

#include <QObject>
#include <vector>

/// Records every balloon shown while it lives.
class BalloonRecorder
{
public:
    BalloonRecorder();
    ~BalloonRecorder();
    BalloonRecorder(const BalloonRecorder &) = delete;
    BalloonRecorder &operator=(const BalloonRecorder &) = delete;

    std::vector<Balloon> shown;
    std::vector<Balloon> hidden;
    /// Those that went out to the desktop.
    std::vector<Balloon> sent;

private:
    QMetaObject::Connection m_shown;
    QMetaObject::Connection m_hidden;
    QMetaObject::Connection m_sent;
};

/// Answers every message box with OK while it lives, and records it.
class BoxRecorder
{
public:
    BoxRecorder();
    ~BoxRecorder();
    BoxRecorder(const BoxRecorder &) = delete;
    BoxRecorder &operator=(const BoxRecorder &) = delete;

    std::vector<MessageBox::Box> boxes;
};

#include <QStringList>

/// Records the program's log lines (the kiroru.* categories) while it lives, as
/// "category: message"; other messages go on as before.
class LogRecorder
{
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;
    /// The lines that contain text.
    QStringList Matching(const QString &text) const;
    QStringList lines;

private:
    QtMessageHandler m_previous;
};

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

/// A web server on 127.0.0.1 with an ephemeral port: answers GET PATH with the page set for
/// that path (404 with an empty body otherwise). While held, requests wait for Release().
class PageServer
{
public:
    PageServer();

    int Port() const { return m_server.serverPort(); }
    /// The page for path, sent with a Content-Type header when contentType is not empty.
    void SetPage(const QByteArray &path, const QByteArray &body, const QByteArray &contentType = {})
    {
        m_pages[path] = body;
        m_types[path] = contentType;
    }
    /// Answers path with response, every byte as it stands.
    void SetResponse(const QByteArray &path, const QByteArray &response) { m_responses[path] = response; }
    void Hold() { m_held = true; }
    void Release();

    /// The paths requested so far, in order.
    QList<QByteArray> requests;

private:
    void answer(QTcpSocket *socket, const QByteArray &path);

    QTcpServer m_server;
    QHash<QByteArray, QByteArray> m_pages;
    QHash<QByteArray, QByteArray> m_types;
    QHash<QByteArray, QByteArray> m_responses;
    bool m_held = false;
    QList<std::pair<QPointer<QTcpSocket>, QByteArray>> m_waiting;
};
