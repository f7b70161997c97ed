// SPDX-License-Identifier: MIT
#include "web/PageFetch.h"

#include "platform/Log.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Carries one page fetch through a shared THTTPReader as a chain of hops. Fetch starts the chain,
// and Hop picks a proxy and starts the reader, whose notifications then drive the rest. A
// completed response either leads to the next hop, fails on its HTTP status, or is handed to
// OnDone. Two timers bound the wait, one for silence and one for the whole chain. Each ending
// clears m_active and stops both timers before its callback runs, so the callback may call Fetch
// again.
bool IsRedirect(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

} // namespace

TPageFetch::TPageFetch(THTTPReader &reader) : m_reader(reader)
{
    // The handlers capture this, so the object must outlive the reader's last notification.
    m_reader.OnHTTPRead = [this](THTTPReader &) { Completed(); };
    m_reader.OnHTTPError = [this](THTTPReader &, const std::string &text, const std::string &detail) {
        // The reader's text already ends with the address.
        m_active = false;
        m_silence.Kill();
        m_whole.Kill();
        LogProxyFailure(detail);
        if (OnFailed)
            OnFailed({text, detail});
    };
    m_reader.OnRead = [this](TCustomWinSocket &socket) {
        // Set before the bytes are read: if they complete the page, Completed stops the timer, and
        // setting it afterwards would start it again.
        if (m_active)
            m_silence.Set(0, m_silenceMs);
        m_reader.ReadResponse(socket);
    };
    m_reader.OnError = [this](TCustomWinSocket &socket, TErrorEvent, int &errorCode) {
        SocketFailed(socket, errorCode);
    };
    m_reader.OnLookupError = [this](TCustomWinSocket &socket, TErrorEvent, int &errorCode) {
        SocketFailed(socket, errorCode);
    };
    m_reader.OnDisconnect = [this](TCustomWinSocket &) {
        // The reader abandons a response before it closes for a new fetch: a response still
        // awaited here was cut by the server (or by the proxy before its tunnel stood).
        if (!m_active)
            return;
        if (!m_reader.AtProxy()) {
            if (!m_reader.Busy())
                return;
            // A redirect needs nothing but its header, which a server may end only by closing.
            if (FollowRedirect())
                return;
        }
        // Reached by a close at the proxy, or by one in mid-response with no redirect to follow.
        // Header() is empty until its blank line, so a header cut short has no status to follow.
        Fail(HostText() + Sjis(" が応答の途中で接続を切りました"),
             "the server closed the connection before the response was complete");
    };
    m_silence.OnTimer = [this](int) {
        Fail(HostText() + Sjis(" から ") + std::to_string(m_silenceMs / 1000) + Sjis(" 秒間応答がありません"),
             "no byte for " + std::to_string(m_silenceMs / 1000) + " s");
    };
    m_whole.OnTimer = [this](int) {
        Fail(Sjis("ページを ") + std::to_string(m_wholeMs / 1000) + Sjis(" 秒以内に取得できませんでした"),
             "nothing complete within " + std::to_string(m_wholeMs / 1000) + " s");
    };
}

void TPageFetch::SetTimeouts(int silenceMs, int wholeMs)
{
    // Running timers are not touched: a new silence limit counts from the next hop or read, a new
    // whole limit from the next Fetch.
    m_silenceMs = silenceMs;
    m_wholeMs = wholeMs;
}

void TPageFetch::Fetch(const std::string &url)
{
    // Set before Hop, which can fail at once on a bad proxy: Fail reports nothing while m_active
    // is false. OnFailed may therefore run before Fetch returns.
    m_active = true;
    m_hops = 0;
    // Set here and not in Hop, so all redirects share one limit, 60 s by default.
    m_whole.Set(0, m_wholeMs);
    Hop(url);
}

void TPageFetch::Hop(const std::string &url)
{
    m_url = url;
    // Chosen anew for each hop, since a redirect can change the scheme or the host.
    std::optional<WebProxy> proxy = ProxyFor(ParseAddress(url), std::getenv);
    m_proxyName = proxy ? proxy->name : std::string();
    if (proxy) {
        qCDebug(lcWeb).noquote() << "through proxy" << QString::fromStdString(proxy->name) << "of"
                                 << QString::fromStdString(proxy->variable) + ":" << ToQString(url);
    }
    // An unusable proxy ends the fetch instead of going direct. The reader has not been given this
    // proxy yet, so the text takes its name from proxy and not from HostText.
    if (proxy && proxy->problem != WebProxy::Problem::None) {
        const bool scheme = proxy->problem == WebProxy::Problem::Scheme;
        Fail(Sjis("プロキシ ") + proxy->name + Sjis(" に接続できません (") +
                 (scheme ? proxy->scheme + Sjis(" のプロキシには対応していません") : Sjis("アドレスが正しくありません")) + ")",
             proxy->variable + (scheme ? " names a " + proxy->scheme + " proxy, which the fetch does not speak"
                                       : " holds no usable address"));
        return;
    }
    m_reader.SetProxy(std::move(proxy));
    // Started before the reader, so a connection that never delivers a byte also runs into the
    // limit.
    m_silence.Set(0, m_silenceMs);
    m_reader.Fetch(url);
}

void TPageFetch::LogProxyFailure(const std::string &detail) const
{
    if (!m_proxyName.empty())
        qCWarning(lcWeb).noquote() << "fetch of" << ToQString(m_url) << "through proxy"
                                   << QString::fromStdString(m_proxyName) << "failed:" << QString::fromStdString(detail);
}

std::string TPageFetch::HostText() const
{
    if (m_reader.AtProxy())
        return Sjis("プロキシ ") + m_reader.Proxy()->name;
    return Sjis("ホスト ") + m_reader.TargetHost();
}

void TPageFetch::Completed()
{
    if (!m_active)
        return;
    if (FollowRedirect())
        return;
    const std::optional<HttpStatus> status = ReadStatus(m_reader.Header());
    if (status && status->code >= 400) {
        // The reason is the server's; a balloon needs only its start.
        const std::string reason = status->reason.substr(0, 64);
        // A 404 with its reason reads "(404 Not Found)"; with an empty reason the blank goes too,
        // giving "(404)".
        Fail(Sjis("ページを取得できませんでした (") + std::to_string(status->code) + (reason.empty() ? "" : " ") +
                 reason + ")",
             "HTTP status " + std::to_string(status->code));
        return;
    }
    m_active = false;
    m_silence.Kill();
    m_whole.Kill();
    if (OnDone)
        OnDone(m_reader);
}

bool TPageFetch::FollowRedirect()
{
    const std::string &header = m_reader.Header();
    const std::optional<HttpStatus> status = ReadStatus(header);
    // Other 3xx codes, such as 304, are not followed; Completed hands them to OnDone, being below
    // 400.
    if (!status || !IsRedirect(status->code))
        return false;
    // The view points into the reader's header, so ResolveLocation builds a new string from it
    // before Hop starts the reader again.
    const std::optional<std::string_view> location = HeaderField(header, "Location");
    if (!location || location->empty())
        return false;
    // With MaxRedirects at 5, the fifth redirect is followed and the sixth fails.
    if (++m_hops > MaxRedirects)
        Fail(Sjis("転送が多すぎます"), "more than " + std::to_string(MaxRedirects) + " redirects");
    else
        Hop(ResolveLocation(m_reader.Url(), *location));
    // True even after Fail, so that the caller does not report the same response a second time.
    return true;
}

void TPageFetch::SocketFailed(TCustomWinSocket &socket, int &errorCode)
{
    // Copied first, because errorCode is the caller's variable and is zeroed next, even when no
    // fetch is active.
    const int code = errorCode;
    // Reported here, in words; the general error report's numbers would say nothing.
    errorCode = 0;
    if (!m_active)
        return;
    const std::string detail = Utf8(socket.ErrorText());
    if (m_reader.AtProxy()) {
        const std::string why = code == WinSockError::HostNotFound        ? Sjis("ホストが見つかりません")
                                : code == WinSockError::ConnectionRefused ? Sjis("接続を拒否されました")
                                : code == WinSockError::TimedOut          ? Sjis("時間切れ")
                                                                          : socket.ErrorText();
        Fail(HostText() + Sjis(" に接続できません (") + why + ")", detail);
    } else if (socket.CertificateRefused())
        Fail(HostText() + Sjis(" との暗号化通信に失敗しました (証明書を確かめられません: ") + socket.ErrorText() + ")", detail);
    else if (socket.TlsFailed())
        Fail(HostText() + Sjis(" との暗号化通信に失敗しました (") + socket.ErrorText() + ")", detail);
    else if (code == WinSockError::HostNotFound)
        Fail(HostText() + Sjis(" が見つかりません"), detail);
    else if (code == WinSockError::ConnectionRefused)
        Fail(HostText() + Sjis(" に接続できません (接続を拒否されました)"), detail);
    else if (code == WinSockError::TimedOut)
        Fail(HostText() + Sjis(" に接続できません (時間切れ)"), detail);
    else
        Fail(HostText() + Sjis(" との通信に失敗しました (") + socket.ErrorText() + ")", detail);
}

void TPageFetch::Fail(const std::string &what, const std::string &detail)
{
    if (!m_active)
        return;
    // Cleared before the reader is closed, so a disconnect notification from that close returns
    // early and each failure is reported once.
    m_active = false;
    m_silence.Kill();
    m_whole.Kill();
    LogProxyFailure(detail);
    // A Location is the server's: what the person is shown of it stays short.
    std::string address = m_url;
    if (address.size() > 256)
        address = address.substr(0, 256) + "...";
    // Closed before OnFailed, since closing afterwards would cut off a fetch started from that
    // callback.
    m_reader.Close();
    if (OnFailed)
        OnFailed({what + "\r\n" + address, detail});
}
