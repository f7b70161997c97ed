#pragma once
// THTTPReader: one HTTP GET at a time over the platform's non-blocking client socket, with
// one notification when the response is complete.

#include "platform/Sockets.h"
#include "web/HttpResponse.h"

#include <functional>
#include <string>

class THTTPReader;
using THTTPReadEvent = std::function<void(THTTPReader &sender)>;

class THTTPReader : public TClientSocket
{
public:
    /// Port 80; the reader drives its own connect and read notifications.
    THTTPReader();

    /// Starts a GET of url and returns at once; a fetch in progress is abandoned silently.
    void Fetch(const std::string &url);
    /// The response body: complete during OnHTTPRead, valid until the next request is written.
    const std::string &Body() const { return m_response.Body(); }

    /// "Keep-Alive" or "Close" in the request; with Keep-Alive an open connection is reused.
    bool KeepAlive() const { return m_keepAlive; }
    void SetKeepAlive(bool keepAlive) { m_keepAlive = keepAlive; }
    /// The Referer header's value; when empty, the path of the last request is sent.
    const std::string &Referer() const { return m_referer; }
    void SetReferer(const std::string &referer) { m_referer = referer; }
    const std::string &LastPath() const { return m_lastPath; }

    /// Raised at most once per fetch, when its response is complete.
    THTTPReadEvent OnHTTPRead;

    /// The connect notification: writes the request on the connection.
    void SendRequest(TCustomWinSocket &socket);
    /// The read notification: takes what arrived and completes the response when it can.
    void ReadResponse(TCustomWinSocket &socket);

private:
    bool m_keepAlive = false;
    std::string m_referer;
    std::string m_path;
    std::string m_lastPath;
    HttpResponse m_response;
};
