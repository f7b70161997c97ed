// SPDX-License-Identifier: MIT
#pragma once
// The HTTP reader's byte work: the URL split, the request text and the response reading.
// Fed the bytes of each read; knows nothing of sockets.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

/// A text that should be a number is not; what() is Shift_JIS text for the user.
class EConvertError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A page beyond what the reader holds; what() is Shift_JIS text for the user.
class EPageTooLarge : public std::runtime_error
{
public:
    EPageTooLarge();
};

/// A header longer than this never ends; a page is text for a balloon, not a download.
inline constexpr std::size_t MaxHeaderBytes = 64 << 10;
inline constexpr std::size_t MaxBodyBytes = 32 << 20;

struct HttpTarget
{
    std::string host;
    std::string path;
};

/// Drops "http://" in any letter case; the host runs to the first "/" (a ":port" stays part of
/// it), the path is the rest from that "/", or "/" when there is none. Control bytes in the path
/// are percent-encoded so that a URL can never add lines to the request.
HttpTarget SplitUrl(std::string_view url);

/// Where a fetch goes: "https://" picks TLS, a ":port" after the host name is honoured.
struct WebAddress
{
    bool tls = false;
    /// The name to look up, without the port.
    std::string host;
    std::optional<int> port;
    /// The host text as written, port included: the Host header's value.
    std::string hostHeader;
    std::string path;
};

/// The split of SplitUrl, with the scheme and the port read; control bytes in the host are
/// percent-encoded as in the path, so a Location can never add lines to the request.
WebAddress ParseAddress(std::string_view url);

/// Location as an absolute address: an absolute one as it stands, a path or a relative
/// reference against base (the address whose response carried it). Fragments are dropped.
std::string ResolveLocation(std::string_view base, std::string_view location);

struct HttpStatus
{
    int code = 0;
    /// The status line's reason phrase, e.g. "Not Found".
    std::string reason;
};

/// The status of a header whose first line is "HTTP/x.y NNN reason"; none for other headers.
std::optional<HttpStatus> ReadStatus(std::string_view header);

/// The value of the first field named name (any letter case), blanks around it trimmed.
std::optional<std::string_view> HeaderField(std::string_view header, std::string_view name);

/// The GET request, every byte of it.
std::string BuildRequest(std::string_view path, std::string_view referer, std::string_view host,
                         bool keepAlive);

/// One response as it arrives: the header up to its blank line, then the body, whose end is
/// found by Content-Length or, without it, by reading its lines for chunk lengths.
class HttpResponse
{
public:
    enum class Answer {
        Full,      ///< a header, then a body
        HeaderOnly ///< a header alone (a proxy's answer to CONNECT): complete at its blank line
    };
    /// A request was written: forget the last response and wait for this one. Of a header-only
    /// answer, the bytes after the header (none are due) are left in Body().
    void Start(Answer answer = Answer::Full);
    /// Gives up the response in progress without completing it.
    void Abandon() { m_busy = false; }
    /// A request was written and its response is not complete yet.
    bool Busy() const { return m_busy; }

    /// Takes the bytes of one read; true when they completed the response. Raises
    /// EConvertError when Content-Length does not hold a number: the state is then as it was
    /// before the read, and the rest of this response is ignored. Raises EPageTooLarge for a
    /// header over MaxHeaderBytes, or a body (or a declared length) over MaxBodyBytes; the
    /// response is then given up.
    bool Feed(std::string_view bytes);

    /// From the status line up to and including the blank line; empty until it is complete.
    const std::string &Header() const { return m_header; }
    /// The body: complete once Feed returned true; with Content-Length also while it arrives.
    const std::string &Body() const { return m_body; }
    /// Hands the completed body over, so the page is held once.
    std::string TakeBody() { return std::move(m_body); }
    bool LengthKnown() const { return m_lengthKnown; }
    std::int32_t Remaining() const { return m_remaining; }

private:
    /// Looks for the blank line in what is not scanned yet; its end is stored in end.
    bool FindHeaderEnd(std::size_t scanFrom, std::size_t &end);
    [[noreturn]] void TooLarge();
    void ReadLines(std::string_view bytes);
    void ReadLine(std::string_view line, bool lastFragment);

    bool m_busy = false;
    bool m_failed = false;
    bool m_headerOnly = false;
    bool m_lengthKnown = false;
    std::int32_t m_remaining = 0;
    /// Every byte after the header, chunk-length lines included: what the bound counts.
    std::size_t m_bodyBytes = 0;
    /// The header while it is incomplete; in line mode the body as it is rebuilt.
    std::string m_buffer;
    /// Start of the header line not yet ended by a LF.
    std::size_t m_lineStart = 0;
    /// In line mode, a read's last fragment that its line's rest may make a chunk length.
    std::string m_lineHead;
    std::string m_header;
    std::string m_body;
};
