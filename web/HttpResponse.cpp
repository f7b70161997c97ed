// SPDX-License-Identifier: MIT
#include "web/HttpResponse.h"

#include "app/untTiko.h"
#include "web/HostPort.h"
#include "web/UpdateInfo.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (FoldAscii(text[i]) != FoldAscii(prefix[i]))
            return false;
    }
    return true;
}

std::int32_t Subtract(std::int32_t value, std::size_t amount)
{
    const std::int64_t result = static_cast<std::int64_t>(value) -
                                static_cast<std::int64_t>(std::min<std::size_t>(amount, kInt32Max));
    return static_cast<std::int32_t>(std::max<std::int64_t>(result, kInt32Min));
}

/// A decimal integer as the conversion of the program's language reads it: leading blanks,
/// an optional sign, digits and nothing else, within 32 bits.
std::int32_t ToInteger(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::int64_t value = 0;
    const std::size_t digits = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<std::int64_t>(kInt32Max) + 1)
            break;
    }
    if (negative)
        value = -value;
    if (i == digits || i != text.size() || value > kInt32Max || value < kInt32Min) {
        // "'%s' は有効な整数値ではありません"
        throw EConvertError("'" + std::string(text) +
                            "' \x82\xCD\x97\x4C\x8C\xF8\x82\xC8\x90\xAE\x90\x94\x92\x6C"
                            "\x82\xC5\x82\xCD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1");
    }
    return static_cast<std::int32_t>(value);
}

/// The value of the first "Content-Length" (exact case, anywhere in the header): the ten
/// characters after the name, its colon and one blank, cut at the line end.
std::optional<std::int32_t> ContentLength(std::string_view header)
{
    static constexpr std::string_view kName = "Content-Length";
    const std::size_t at = header.find(kName);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::size_t from = at + kName.size() + 2;
    std::string_view value = from < header.size() ? header.substr(from, 10) : std::string_view();
    const std::size_t lf = value.find('\n');
    if (lf != std::string_view::npos) {
        // Cut the CR too when there is one; a header with bare LF line ends keeps its last digit.
        value = value.substr(0, lf > 0 && value[lf - 1] == '\r' ? lf - 1 : lf);
    }
    return ToInteger(value);
}

/// Blanks, hexadecimal digits, blanks: the start of a line that its rest can still make a
/// chunk length.
bool MayBecomeChunkLength(std::string_view line)
{
    std::size_t i = 0;
    while (i < line.size() && static_cast<unsigned char>(line[i]) <= 32)
        ++i;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    while (i < line.size() && hex(line[i]))
        ++i;
    while (i < line.size() && static_cast<unsigned char>(line[i]) <= 32)
        ++i;
    return i == line.size();
}

/// A chunk-length candidate: trimmed of bytes up to 32, entirely hexadecimal digits.
std::optional<std::int32_t> ChunkLength(std::string_view line)
{
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= 32)
        line.remove_prefix(1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 32)
        line.remove_suffix(1);
    if (line.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : line) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = std::min<std::int64_t>(value * 16 + digit, kInt32Max);
    }
    return static_cast<std::int32_t>(value);
}

std::string PercentEncodeControls(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

} // namespace

// "ページが大きすぎます"
EPageTooLarge::EPageTooLarge()
    : std::runtime_error("\x83\x79\x81\x5B\x83\x57\x82\xAA\x91\xE5\x82\xAB\x82\xB7\x82\xAC\x82\xDC\x82\xB7")
{
}

HttpTarget SplitUrl(std::string_view url)
{
    if (StartsWithNoCase(url, "http://"))
        url.remove_prefix(7);
    const std::size_t slash = url.find('/');
    if (slash == std::string_view::npos)
        return {std::string(url), std::string(1, '/')};
    return {std::string(url.substr(0, slash)), PercentEncodeControls(url.substr(slash))};
}

WebAddress ParseAddress(std::string_view url)
{
    WebAddress address;
    address.tls = StartsWithNoCase(url, "https://");
    if (address.tls)
        url.remove_prefix(8);
    HttpTarget target = SplitUrl(url);
    address.hostHeader = PercentEncodeControls(target.host);
    address.host = address.hostHeader;
    address.path = std::move(target.path);
    // A host:port that cannot be read is looked up as written, and fails there.
    HostPortProblem why = HostPortProblem::None;
    if (const std::optional<HostPort> read = ReadHostPort(address.host, why)) {
        address.host = read->host;
        address.port = read->port;
    }
    return address;
}

std::string ResolveLocation(std::string_view base, std::string_view location)
{
    location = TrimBlanks(location);
    location = location.substr(0, location.find('#'));
    if (StartsWithNoCase(location, "http://") || StartsWithNoCase(location, "https://"))
        return std::string(location);
    const WebAddress from = ParseAddress(base);
    const std::string scheme = from.tls ? "https:" : "http:";
    if (location.substr(0, 2) == "//")
        return scheme + std::string(location);
    std::string path;
    if (location.empty() || location.front() == '/') {
        path = location;
    } else {
        const std::string_view basePath = std::string_view(from.path).substr(0, from.path.find('?'));
        if (location.front() == '?')
            path = std::string(basePath) + std::string(location);
        else
            path = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(location);
    }
    if (path.empty())
        path = "/";
    return scheme + "//" + from.hostHeader + path;
}

std::optional<HttpStatus> ReadStatus(std::string_view header)
{
    std::string_view line = header.substr(0, header.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (!line.starts_with("HTTP/"))
        return std::nullopt;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.size() < blank + 4)
        return std::nullopt;
    int code = 0;
    for (const char c : line.substr(blank + 1, 3)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        code = code * 10 + (c - '0');
    }
    if (line.size() > blank + 4 && line[blank + 4] != ' ')
        return std::nullopt;
    return HttpStatus{code, std::string(TrimBlanks(line.substr(std::min(line.size(), blank + 5))))};
}

std::optional<std::string_view> HeaderField(std::string_view header, std::string_view name)
{
    // The status line is no field; every later line up to the blank one may be.
    std::size_t pos = header.find('\n');
    while (pos != std::string_view::npos && pos + 1 < header.size()) {
        const std::size_t start = pos + 1;
        pos = header.find('\n', start);
        const std::string_view line = header.substr(start, pos == std::string_view::npos ? pos : pos - start);
        const std::size_t colon = line.find(':');
        if (colon != name.size() || !StartsWithNoCase(line, name))
            continue;
        return TrimBlanks(line.substr(colon + 1));
    }
    return std::nullopt;
}

std::string BuildRequest(std::string_view path, std::string_view referer, std::string_view host,
                         bool keepAlive)
{
    std::string request;
    request.append("GET ").append(path).append(" HTTP/1.1\r\n");
    request.append("Accept: */*\r\n");
    request.append("Referer: ").append(referer).append("\r\n");
    request.append("Host: ").append(host).append("\r\n");
    request.append("Accept-Encoding: identity\r\n");
    request.append("Accept-Language: ja\r\n");
    request.append("Accept-Charset: Shift_JIS\r\n");
    // Sites ask a client to name itself, and may refuse one that does not; the old agent
    // stays in front, for servers that look for it.
    request.append("User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; windows NT 5.0) kiroru/")
        .append(ProgramVersion)
        .append("\r\n");
    request.append("Connection: ").append(keepAlive ? "Keep-Alive" : "Close").append("\r\n");
    request.append("\r\n");
    return request;
}

void HttpResponse::Start(Answer answer)
{
    m_busy = true;
    m_headerOnly = answer == Answer::HeaderOnly;
    m_failed = false;
    m_lengthKnown = false;
    m_remaining = 0;
    m_bodyBytes = 0;
    m_buffer.clear();
    m_lineStart = 0;
    m_lineHead.clear();
    m_header.clear();
    m_body.clear();
}

bool HttpResponse::FindHeaderEnd(std::size_t scanFrom, std::size_t &end)
{
    // The bytes before scanFrom hold no LF after m_lineStart, so only the new bytes are
    // searched: the result is that of scanning the whole text again, line by line.
    std::size_t lf = m_buffer.find('\n', std::max(scanFrom, m_lineStart));
    while (lf != std::string::npos) {
        const std::size_t length = lf - m_lineStart;
        if (length == 0 || (length == 1 && m_buffer[m_lineStart] == '\r')) {
            end = lf + 1;
            return true;
        }
        m_lineStart = lf + 1;
        lf = m_buffer.find('\n', m_lineStart);
    }
    // A lone CR at the end is not yet a blank line: its LF may come in the next read, and
    // taking it as the end would put that LF into the body.
    return false;
}

bool HttpResponse::Feed(std::string_view bytes)
{
    if (!m_busy || m_failed)
        return false;
    std::string firstBodyBytes;
    if (m_header.empty()) {
        const std::size_t oldSize = m_buffer.size();
        const std::size_t oldLineStart = m_lineStart;
        m_buffer.append(bytes);
        std::size_t end = 0;
        const bool complete = FindHeaderEnd(oldSize, end);
        if ((complete ? end : m_buffer.size()) > MaxHeaderBytes)
            TooLarge();
        if (!complete)
            return false;
        if (m_headerOnly) {
            m_header = m_buffer.substr(0, end);
            m_body = m_buffer.substr(end);
            m_buffer.clear();
            m_busy = false;
            return true;
        }
        std::optional<std::int32_t> length;
        try {
            length = ContentLength(std::string_view(m_buffer).substr(0, end));
        } catch (const EConvertError &) {
            m_buffer.resize(oldSize);
            m_lineStart = oldLineStart;
            m_failed = true;
            throw;
        }
        // A declared length past the bound is refused before its bytes are waited for.
        if (length && *length > 0 && static_cast<std::size_t>(*length) > MaxBodyBytes)
            TooLarge();
        m_lengthKnown = length.has_value();
        m_remaining = length.value_or(0);
        m_header = m_buffer.substr(0, end);
        firstBodyBytes = m_buffer.substr(end);
        m_buffer.clear();
        bytes = firstBodyBytes;
    }
    if (!bytes.empty()) {
        // Counted apart from Remaining, which every chunk-length line sets anew.
        m_bodyBytes += bytes.size();
        if (m_bodyBytes > MaxBodyBytes)
            TooLarge();
        if (m_lengthKnown) {
            m_body.append(bytes);
            m_remaining = Subtract(m_remaining, bytes.size());
        } else {
            ReadLines(bytes);
        }
    }
    // Also at the header's end: a declared length of 0 leaves nothing to wait for.
    if (m_lengthKnown && m_remaining <= 0)
        m_busy = false;
    if (m_busy)
        return false;
    if (!m_lengthKnown)
        m_body = std::move(m_buffer);
    m_buffer.clear();
    return true;
}

void HttpResponse::TooLarge()
{
    m_busy = false;
    m_failed = true;
    m_buffer = std::string();
    m_lineHead = std::string();
    m_body = std::string();
    throw EPageTooLarge();
}

void HttpResponse::ReadLines(std::string_view bytes)
{
    std::size_t pos = 0;
    if (!m_lineHead.empty()) {
        // The held start of a line goes on with this read's first line.
        const std::size_t lf = bytes.find('\n');
        const bool lastFragment = lf == std::string_view::npos;
        m_lineHead.append(bytes.substr(0, lf));
        pos = lastFragment ? bytes.size() : lf + 1;
        const std::string line = std::move(m_lineHead);
        m_lineHead.clear();
        ReadLine(line, lastFragment);
    }
    while (m_busy && pos < bytes.size()) {
        const std::size_t lf = bytes.find('\n', pos);
        const bool lastFragment = lf == std::string_view::npos;
        const std::string_view line = bytes.substr(pos, lastFragment ? std::string_view::npos : lf - pos);
        pos = lastFragment ? bytes.size() : lf + 1;
        ReadLine(line, lastFragment);
    }
}

void HttpResponse::ReadLine(std::string_view line, bool lastFragment)
{
    const bool candidate = m_buffer.empty() || m_buffer.back() == '\n';
    if (candidate && lastFragment && MayBecomeChunkLength(line)) {
        // Whether it is a length or text depends on the rest of its line, which a later
        // read brings: deciding now would drop the start of a word such as "cafeteria".
        m_lineHead = line;
        return;
    }
    const std::optional<std::int32_t> chunk = candidate ? ChunkLength(line) : std::nullopt;
    if (chunk) {
        m_remaining = *chunk;
        if (*chunk == 0)
            m_busy = false;
        return;
    }
    m_buffer.append(line);
    if (!lastFragment)
        m_buffer.append(!m_buffer.empty() && m_buffer.back() == '\r' ? "\n" : "\r\n");
    m_remaining = Subtract(m_remaining, line.size());
    if (m_remaining < -100)
        m_busy = false;
}
