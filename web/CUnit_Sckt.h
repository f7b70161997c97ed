// SPDX-License-Identifier: MIT
#pragma once
// THTTPReader: one HTTP GET at a time over the platform's non-blocking client socket, with
// one notification when the response is complete.

#include "platform/Sockets.h"
#include "web/HttpResponse.h"
#include "web/Proxy.h"

#include <functional>
#include <optional>
#include <string>

class THTTPReader;
using THTTPReadEvent = std::function<void(THTTPReader &sender)>;
/// text is Shift_JIS for the user: what failed, a CR LF, the address; detail is ASCII for
/// people who debug a script.
using THTTPErrorEvent = std::function<void(THTTPReader &sender, const std::string &text, const std::string &detail)>;

class THTTPReader : public TClientSocket
{
public:
    /// Port 80; the reader drives its own connect and read notifications.
    THTTPReader();

    /// Starts a GET of url and returns at once; a fetch in progress is abandoned silently.
    /// "https://" fetches over TLS; a port written after the host is the one connected to.
    void Fetch(const std::string &url);
    /// The response body: complete during OnHTTPRead, valid until the next request is written.
    const std::string &Body() const { return m_response.Body(); }
    /// Takes the body out of the reader, so a large page is not held twice.
    std::string TakeBody() { return m_response.TakeBody(); }
    /// The response header, status line included.
    const std::string &Header() const { return m_response.Header(); }
    /// A request was written and its response is not complete yet.
    bool Busy() const { return m_response.Busy(); }
    /// The address of the current (or last) fetch, as given to Fetch.
    const std::string &Url() const { return m_url; }
    /// The host that address names; Host() is the proxy's while one is used.
    const std::string &TargetHost() const { return m_targetHost; }

    /// The proxy the fetches go through from the next Fetch on; none connects directly. Plain
    /// http goes to it as a request for the absolute address, https through a CONNECT tunnel
    /// with TLS to the address's host; its credentials go with the first request.
    void SetProxy(std::optional<WebProxy> proxy) { m_nextProxy = std::move(proxy); }
    /// The proxy of the current fetch.
    const std::optional<WebProxy> &Proxy() const { return m_route.proxy; }
    /// The fetch is still at its proxy: connecting to it, or waiting for its tunnel; what
    /// fails then is the proxy's failure.
    bool AtProxy() const;

    /// The port of an http address that names none (80).
    int Port() const { return m_port; }
    void SetPort(int port) { m_port = port; }
    /// The port of an https address that names none (443).
    int TlsPort() const { return m_tlsPort; }
    void SetTlsPort(int port) { m_tlsPort = port; }

    /// "Keep-Alive" or "Close" in the request; with Keep-Alive an open connection is reused.
    bool KeepAlive() const { return m_keepAlive; }
    void SetKeepAlive(bool keepAlive) { m_keepAlive = keepAlive; }
    /// The Referer header's value; when empty, the path of the last request is sent.
    const std::string &Referer() const { return m_referer; }
    void SetReferer(const std::string &referer) { m_referer = referer; }
    const std::string &LastPath() const { return m_lastPath; }

    /// Raised at most once per fetch, when its response is complete.
    THTTPReadEvent OnHTTPRead;
    /// When assigned, a response the reader gives up (too large, a length that is no number,
    /// a proxy's refusal) comes here, its connection closed; unassigned, it goes to the general
    /// error report.
    THTTPErrorEvent OnHTTPError;

    /// The connect notification: writes the request on the connection.
    void SendRequest(TCustomWinSocket &socket);
    /// The read notification: takes what arrived and completes the response when it can.
    void ReadResponse(TCustomWinSocket &socket);

private:
    /// Where a connection leads: what a kept-alive connection must match to be reused.
    struct Route
    {
        bool tls = false;
        /// Connected to: the page's host, or the proxy's.
        std::string host;
        int port = 0;
        std::optional<WebProxy> proxy;
        /// host:port of the far end of a tunnel through the proxy; empty without one.
        std::string tunnelTo;
        bool operator==(const Route &) const = default;
    };
    /// How far the fetch has come on its connection.
    enum class Stage {
        Connecting, ///< the connection is being made (to the proxy, with one)
        Tunnelling, ///< CONNECT is written; the proxy's answer is awaited
        Handshake,  ///< the tunnel stands; its TLS handshake is under way
        Requested,  ///< the GET is written: a proxy has let the fetch through
    };

    void ReadTunnelAnswer(TCustomWinSocket &socket);
    /// The proxy refused the fetch: what it answered, for the person and for the detail.
    void ProxyRefused(const std::string &answer, const std::string &detail);
    void GiveUp(const std::string &text, const std::string &detail);

    bool m_keepAlive = false;
    int m_port = 80;
    int m_tlsPort = 443;
    std::string m_referer;
    std::string m_url;
    std::string m_targetHost;
    std::string m_hostHeader;
    std::string m_path;
    /// The request target a proxy takes for plain http: the absolute address.
    std::string m_absolute;
    std::string m_lastPath;
    HttpResponse m_response;
    std::optional<WebProxy> m_nextProxy;
    Route m_route;
    Stage m_stage = Stage::Connecting;
};
