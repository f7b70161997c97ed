// SPDX-License-Identifier: MIT
#include "web/CUnit_Sckt.h"

#include "platform/Text.h"

// Runs one GET at a time as a chain of socket notifications: Fetch settles where to connect and
// stores the parts of the request, the connect notification writes it, and the read notification
// feeds the response until it is complete. An https address behind a proxy takes a detour first:
// SendRequest sends CONNECT, the reply is judged, TLS is started, and SendRequest runs a second
// time for the GET itself. m_tunnel tells both notifications which stage they are in.
THTTPReader::THTTPReader()
{
    TClientSocket::SetPort(m_port);
    OnConnect = [this](TCustomWinSocket &socket) { SendRequest(socket); };
    OnRead = [this](TCustomWinSocket &socket) { ReadResponse(socket); };
}

bool THTTPReader::AtProxy() const
{
    return m_proxy && !m_proxyPassed;
}

void THTTPReader::Fetch(const std::string &url)
{
    WebAddress target = ParseAddress(url);
    const int port = target.port.value_or(target.tls ? m_tlsPort : m_port);
    const std::optional<WebProxy> &proxy = m_nextProxy;
    const std::string connectHost = proxy ? proxy->host : target.host;
    const int connectPort = proxy ? proxy->port : port;
    const bool tunnel = proxy && target.tls;
    const std::string tunnelTo = tunnel ? Authority(target.host, port) : std::string();
    const std::string route = std::string(target.tls ? "https " : "http ") + connectHost + " " +
                              std::to_string(connectPort) + " " + tunnelTo + " " +
                              (proxy ? proxy->authorization : std::string());
    // Busy() is still false in these stages, since Start() runs only when the GET is written, so a
    // half-built tunnel needs its own test.
    const bool settingUp = m_tunnel == Tunnel::Asking || m_tunnel == Tunnel::Handshake;
    if (route != m_route || !Active() || m_response.Busy() || settingUp || !m_keepAlive) {
        // Abandoned first: the disconnect notification of the close sees no response waiting.
        m_response.Abandon();
        m_tunnel = Tunnel::None;
        m_proxy.reset();
        Close();
        SetHost(connectHost);
        TClientSocket::SetPort(connectPort);
        SetTls(target.tls);
        SetTlsDeferred(tunnel);
        m_route = route;
        m_proxy = proxy;
        m_proxyPassed = false;
        m_tunnel = tunnel ? Tunnel::Asking : Tunnel::None;
        m_tunnelTo = tunnelTo;
    }
    // Stored first, so that a request written at once carries them.
    m_url = url;
    m_targetHost = target.host;
    // A proxy must be told the port even where the Host field leaves it out.
    m_absolute = "http://" + (target.port || port == 80 ? target.hostHeader : Authority(target.host, port)) + target.path;
    // Moved only now: m_absolute above is built from both hostHeader and path.
    m_hostHeader = std::move(target.hostHeader);
    m_path = std::move(target.path);
    if (Socket().Connected())
        SendRequest(Socket());
    else
        Open();
}

void THTTPReader::SendRequest(TCustomWinSocket &socket)
{
    // Leaves before Start(), so the response is not busy while the proxy's answer is awaited.
    if (m_tunnel == Tunnel::Asking) {
        m_tunnelReply.clear();
        socket.SendText(BuildConnectRequest(m_tunnelTo, m_proxy->authorization));
        return;
    }
    if (m_tunnel == Tunnel::Handshake)
        m_tunnel = Tunnel::Open;
    m_proxyPassed = true;
    // Inside a tunnel the far server reads the request, so it gets the bare path and not the
    // proxy's credentials.
    const bool toProxy = m_proxy && m_tunnel == Tunnel::None;
    m_response.Start();
    // m_lastPath still holds the previous request's path here; it is replaced only after the send.
    std::string request =
        BuildRequest(toProxy ? m_absolute : m_path, m_referer.empty() ? m_lastPath : m_referer, m_hostHeader, m_keepAlive);
    // The request ends with an empty line, so two bytes before its end is just after the last
    // header field.
    if (toProxy && !m_proxy->authorization.empty())
        request.insert(request.size() - 2, "Proxy-Authorization: " + m_proxy->authorization + "\r\n");
    socket.SendText(request);
    m_lastPath = m_path;
}

void THTTPReader::ReadResponse(TCustomWinSocket &socket)
{
    if (m_tunnel == Tunnel::Asking) {
        ReadTunnelReply(socket);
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
        // Rethrown as it is, which keeps the EConvertError type; GiveUp would throw a plain
        // runtime_error.
        if (!OnHTTPError)
            throw;
        GiveUp(error.what() + std::string("\r\n") + m_url, "response given up: Content-Length is no number");
        return;
    }
    if (!complete)
        return;
    // 407 comes only from a proxy; any other status may be the page's own.
    if (m_proxy && m_tunnel == Tunnel::None) {
        const std::optional<HttpStatus> status = ReadStatus(m_response.Header());
        if (status && status->code == 407) {
            ProxyRefused(std::to_string(status->code) + (status->reason.empty() ? "" : " ") + status->reason.substr(0, 64),
                         "the proxy answered " + std::to_string(status->code));
            return;
        }
    }
    if (OnHTTPRead) {
        // Called through a copy, so the handler may assign OnHTTPRead anew without destroying the
        // function that is running.
        const THTTPReadEvent handler = OnHTTPRead;
        handler(*this);
    }
}

void THTTPReader::ReadTunnelReply(TCustomWinSocket &socket)
{
    const std::size_t scanned = m_tunnelReply.size();
    m_tunnelReply += socket.ReceiveText();
    const std::optional<std::size_t> length = HeaderLength(m_tunnelReply, scanned);
    if (!length) {
        if (m_tunnelReply.size() > MaxHeaderBytes)
            ProxyRefused(Sjis("応答が正しくありません"), "the proxy's answer to CONNECT has no end");
        return;
    }
    const std::optional<HttpStatus> status = ReadStatus(std::string_view(m_tunnelReply).substr(0, *length));
    if (!status) {
        ProxyRefused(Sjis("応答が正しくありません"), "the proxy's answer to CONNECT is no HTTP");
        return;
    }
    // Any 2xx opens the tunnel: 204 / 100 is 2, while 407 / 100 is 4 and counts as a refusal.
    if (status->code / 100 != 2) {
        ProxyRefused(std::to_string(status->code) + (status->reason.empty() ? "" : " ") + status->reason.substr(0, 64),
                     "the proxy answered CONNECT with " + std::to_string(status->code));
        return;
    }
    // Nothing may come before the server's TLS: bytes here would be the proxy's, not the page's.
    if (m_tunnelReply.size() > *length) {
        ProxyRefused(Sjis("応答が正しくありません"), "the proxy sent bytes after its answer to CONNECT");
        return;
    }
    m_tunnelReply.clear();
    // Set before StartTls: a connect notification that still found Asking would send CONNECT
    // again.
    m_tunnel = Tunnel::Handshake;
    m_proxyPassed = true;
    StartTls(m_targetHost);
}

void THTTPReader::ProxyRefused(const std::string &answer, const std::string &detail)
{
    GiveUp(Sjis("プロキシ ") + m_proxy->name + Sjis(" が接続を拒否しました (") + answer + ")\r\n" + m_url, detail);
}

// m_proxy and m_proxyPassed stay untouched, so after a refused tunnel AtProxy() is still true in
// the error handler. The connection is closed before the throw or the handler call.
void THTTPReader::GiveUp(const std::string &text, const std::string &detail)
{
    // Nothing more of this response is read: the rest would only fill memory.
    m_response.Abandon();
    m_tunnel = Tunnel::None;
    Close();
    if (!OnHTTPError)
        throw std::runtime_error(text);
    const THTTPErrorEvent handler = OnHTTPError;
    handler(*this, text, detail);
}
