// SPDX-License-Identifier: MIT
#pragma once
// A page fetched as the mascot and the script runner fetch it: the reader's GET, through the
// proxy the environment names, followed through redirects, cut short when the server keeps
// silent, and ended by a text a person can act on when anything fails. Only the final
// response is handed on.

#include "platform/WindowTimer.h"
#include "web/CUnit_Sckt.h"

#include <functional>
#include <string>

struct FetchFailure
{
    /// Shift_JIS for the person: what failed, naming the host, then CR LF and the address.
    std::string text;
    /// What the system said, for people who debug a script (ASCII or the system's words).
    std::string detail;
};

class TPageFetch
{
public:
    static constexpr int MaxRedirects = 5;

    /// Drives reader: its read, error and disconnect notifications become this fetch's.
    explicit TPageFetch(THTTPReader &reader);
    TPageFetch(const TPageFetch &) = delete;
    TPageFetch &operator=(const TPageFetch &) = delete;

    /// Starts fetching url; a fetch in progress is abandoned without a notification.
    void Fetch(const std::string &url);
    /// A fetch is under way.
    bool Active() const { return m_active; }

    /// No byte for silenceMs ends a fetch; so does the whole fetch lasting wholeMs.
    void SetTimeouts(int silenceMs, int wholeMs);

    /// The final response: not a redirect, status below 400; header and body in the reader.
    std::function<void(THTTPReader &reader)> OnDone;
    std::function<void(const FetchFailure &failure)> OnFailed;

private:
    void Hop(const std::string &url);
    void Completed();
    /// Follows the current response when it is a redirect with a Location; true when it was one.
    bool FollowRedirect();
    void Fail(const std::string &what, const std::string &detail);
    /// One line for the log when the hop went through a proxy.
    void LogProxyFailure(const std::string &detail) const;
    void SocketFailed(TCustomWinSocket &socket, int &errorCode);
    /// The proxy while the fetch is at it, else the address's host.
    std::string HostText() const;

    THTTPReader &m_reader;
    TWindowTimer m_silence;
    TWindowTimer m_whole;
    int m_silenceMs = 30000;
    int m_wholeMs = 60000;
    bool m_active = false;
    int m_hops = 0;
    /// The address of the current hop, and the proxy it goes through (empty: none).
    std::string m_url;
    std::string m_proxyName;
};
