// SPDX-License-Identifier: MIT
#include "web/CUnit_Sckt.h"

#include "platform/Text.h"

// Runs one GET at a time as a series of stages on a single socket. Fetch works out the route, then
// reuses the open connection or makes a new one; SendRequest writes what the stage calls for, and
// ReadResponse feeds m_response until it is complete, then raises OnHTTPRead. An https fetch
// through a proxy passes two more stages: CONNECT and its answer, then the TLS handshake, after
// which SendRequest writes the GET. Failures end in GiveUp, which closes the connection before it
// reports.
THTTPReader::THTTPReader()
{
    TClientSocket::SetPort(m_port);
    OnConnect = [this](TCustomWinSocket &socket) { SendRequest(socket); };
    OnRead = [this](TCustomWinSocket &socket) { ReadResponse(socket); };
}

bool THTTPReader::AtProxy() const
{
    return m_route.proxy && (m_stage == Stage::Connecting || m_stage == Stage::Tunnelling);
}

void THTTPReader::Fetch(const std::string &url)
{
    WebAddress target = ParseAddress(url);
    const int port = target.port.value_or(target.tls ? m_tlsPort : m_port);
    const std::optional<WebProxy> &proxy = m_nextProxy;
    // With plain http through a proxy the route names only the proxy, so fetches from different
    // sites can share one connection; a tunnel is tied to its far end by tunnelTo.
    Route route{target.tls, proxy ? proxy->host : target.host, proxy ? proxy->port : port, proxy,
                proxy && target.tls ? Authority(target.host, port) : std::string()};
    const bool settingUp = m_stage == Stage::Tunnelling || m_stage == Stage::Handshake;
    // A busy response would mix its remaining bytes into the new one. Handshake needs its own
    // test, because the answer to CONNECT is complete by then and Busy() is false.
    if (route != m_route || !Active() || m_response.Busy() || settingUp || !m_keepAlive) {
        // Abandoned first: the disconnect notification of the close sees no response waiting.
        m_response.Abandon();
        m_stage = Stage::Connecting;
        // Cleared before Close, so AtProxy() is false for whatever asks during the close.
        m_route.proxy.reset();
        Close();
        SetHost(route.host);
        // The base's setter: this class's own SetPort would change the default port for later
        // addresses.
        TClientSocket::SetPort(route.port);
        SetTls(route.tls);
        // CONNECT has to reach the proxy in plain text, so TLS waits for StartTls.
        SetTlsDeferred(!route.tunnelTo.empty());
        m_route = std::move(route);
    }
    // Stored first, so that a request written at once carries them.
    m_url = url;
    m_targetHost = target.host;
    // A proxy must be told the port even where the Host field leaves it out.
    m_absolute = "http://" + (target.port || port == 80 ? target.hostHeader : Authority(target.host, port)) + target.path;
    // Moved only now, because m_absolute is built from both.
    m_hostHeader = std::move(target.hostHeader);
    m_path = std::move(target.path);
    if (Socket().Connected())
        SendRequest(Socket());
    else
        Open();
}

void THTTPReader::SendRequest(TCustomWinSocket &socket)
{
    // True only for the first call on a new tunnel connection; after the handshake the stage has
    // moved on and the GET is written.
    if (m_stage == Stage::Connecting && !m_route.tunnelTo.empty()) {
        m_stage = Stage::Tunnelling;
        // The answer to CONNECT ends with its header; bytes after it land in Body(), where
        // ReadTunnelAnswer looks for them.
        m_response.Start(HttpResponse::Answer::HeaderOnly);
        socket.SendText(BuildConnectRequest(m_route.tunnelTo, m_route.proxy->authorization));
        return;
    }
    m_stage = Stage::Requested;
    const bool toProxy = m_route.proxy && m_route.tunnelTo.empty();
    m_response.Start();
    std::string request =
        BuildRequest(toProxy ? m_absolute : m_path, m_referer.empty() ? m_lastPath : m_referer, m_hostHeader, m_keepAlive);
    // The request ends in CR LF CR LF, so size() - 2 puts the field just before the blank line. In
    // a tunnel the credentials went with CONNECT and stay out of the page's request.
    if (toProxy && !m_route.proxy->authorization.empty())
        request.insert(request.size() - 2, "Proxy-Authorization: " + m_route.proxy->authorization + "\r\n");
    socket.SendText(request);
    // Updated after the request is built, so the Referer names the previous path, not this one.
    m_lastPath = m_path;
}

void THTTPReader::ReadResponse(TCustomWinSocket &socket)
{
    if (m_stage == Stage::Tunnelling) {
        ReadTunnelAnswer(socket);
        return;
    }
    // After completion the connection's further bytes are not even taken.
    if (!m_response.Busy())
        return;
    bool complete = false;
    try {
        complete = m_response.Feed(socket.ReceiveText());
    } catch (const EPageTooLarge &error) {
        GiveUp(error.what() + std::string("\r\n") + m_url, "response given up: too large");
        return;
    } catch (const EConvertError &error) {
        if (!OnHTTPError)
            throw;
        GiveUp(error.what() + std::string("\r\n") + m_url, "response given up: Content-Length is no number");
        return;
    }
    if (!complete)
        return;
    // 407 comes only from a proxy; any other status may be the page's own.
    if (m_route.proxy && m_route.tunnelTo.empty()) {
        const std::optional<HttpStatus> status = ReadStatus(m_response.Header());
        if (status && status->code == 407) {
            ProxyRefused(std::to_string(status->code) + (status->reason.empty() ? "" : " ") + status->reason.substr(0, 64),
                         "the proxy answered " + std::to_string(status->code));
            return;
        }
    }
    if (OnHTTPRead) {
        // A copy is called, so a handler that reassigns OnHTTPRead does not destroy the function
        // it is running in.
        const THTTPReadEvent handler = OnHTTPRead;
        handler(*this);
    }
}

void THTTPReader::ReadTunnelAnswer(TCustomWinSocket &socket)
{
    try {
        if (!m_response.Feed(socket.ReceiveText()))
            return;
    } catch (const EPageTooLarge &) {
        ProxyRefused(Sjis("応答が正しくありません"), "the proxy's answer to CONNECT has no end");
        return;
    }
    const std::optional<HttpStatus> status = ReadStatus(m_response.Header());
    if (!status) {
        ProxyRefused(Sjis("応答が正しくありません"), "the proxy's answer to CONNECT is no HTTP");
        return;
    }
    if (status->code / 100 != 2) {
        ProxyRefused(std::to_string(status->code) + (status->reason.empty() ? "" : " ") + status->reason.substr(0, 64),
                     "the proxy answered CONNECT with " + std::to_string(status->code));
        return;
    }
    // Nothing may come before the server's TLS: bytes here would be the proxy's, not the page's.
    if (!m_response.Body().empty()) {
        ProxyRefused(Sjis("応答が正しくありません"), "the proxy sent bytes after its answer to CONNECT");
        return;
    }
    // Set before StartTls, so a failure in the handshake is not counted as the proxy's by
    // AtProxy().
    m_stage = Stage::Handshake;
    StartTls(m_targetHost);
}

// Needs m_route.proxy to be set, since its name goes into the message.
void THTTPReader::ProxyRefused(const std::string &answer, const std::string &detail)
{
    GiveUp(Sjis("プロキシ ") + m_route.proxy->name + Sjis(" が接続を拒否しました (") + answer + ")\r\n" + m_url, detail);
}

// Reports last, so a handler may call Fetch at once: nothing here touches the connection
// afterwards. Without a handler, text is thrown and detail is dropped.
void THTTPReader::GiveUp(const std::string &text, const std::string &detail)
{
    // Nothing more of this response is read: the rest would only fill memory.
    m_response.Abandon();
    Close();
    if (!OnHTTPError)
        throw std::runtime_error(text);
    const THTTPErrorEvent handler = OnHTTPError;
    handler(*this, text, detail);
}
