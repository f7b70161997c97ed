#pragma once
// The HTTP reader's byte work: the URL split, the request text and the response reading.
// Fed the bytes of each read; knows nothing of sockets.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

/// A text that should be a number is not; what() is Shift_JIS text for the user.
class EConvertError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct HttpTarget
{
    std::string host;
    std::string path;
};

/// Drops "http://" in any letter case; the host runs to the first "/" (a ":port" stays part of
/// it), the path is the rest from that "/", or "/" when there is none. Control bytes in the path
/// are percent-encoded so that a URL can never add lines to the request.
HttpTarget SplitUrl(std::string_view url);

/// The GET request, every byte of it.
std::string BuildRequest(std::string_view path, std::string_view referer, std::string_view host,
                         bool keepAlive);

/// One response as it arrives: the header up to its blank line, then the body, whose end is
/// found by Content-Length or, without it, by reading its lines for chunk lengths.
class HttpResponse
{
public:
    /// A request was written: forget the last response and wait for this one.
    void Start();
    /// Gives up the response in progress without completing it.
    void Abandon() { m_busy = false; }
    /// A request was written and its response is not complete yet.
    bool Busy() const { return m_busy; }

    /// Takes the bytes of one read; true when they completed the response. Raises
    /// EConvertError when Content-Length does not hold a number: the state is then as it was
    /// before the read, and the rest of this response is ignored.
    bool Feed(std::string_view bytes);

    /// From the status line up to and including the blank line; empty until it is complete.
    const std::string &Header() const { return m_header; }
    /// The body: complete once Feed returned true; with Content-Length also while it arrives.
    const std::string &Body() const { return m_body; }
    bool LengthKnown() const { return m_lengthKnown; }
    std::int32_t Remaining() const { return m_remaining; }

private:
    /// Looks for the blank line in what is not scanned yet; its end is stored in end.
    bool FindHeaderEnd(std::size_t scanFrom, std::size_t &end);
    void ReadLength(std::string_view header);
    void ReadLines(std::string_view bytes);
    void ReadLine(std::string_view line, bool lastFragment);

    bool m_busy = false;
    bool m_failed = false;
    bool m_lengthKnown = false;
    std::int32_t m_remaining = 0;
    /// The header while it is incomplete; in line mode the body as it is rebuilt.
    std::string m_buffer;
    /// Start of the header line not yet ended by a LF.
    std::size_t m_lineStart = 0;
    /// In line mode, a read's last fragment that its line's rest may make a chunk length.
    std::string m_lineHead;
    std::string m_header;
    std::string m_body;
};
