// Family frames from any bytes, cut into any reads, with dispatches that read more and
// extract again inside themselves: the frames handed over are exactly those of the plain
// algorithm that rescans the whole buffer after every frame, in the same order.

#include "family/untCommuni.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Frame
{
    std::string tag;
    std::string payload;
    bool operator==(const Frame &) const = default;
};

/// The rescanning algorithm, step by step as the wire format describes it. An end marker
/// before the first start marker ends an empty body that matches no tag: it has no effect,
/// so it is not recorded.
void reference(std::string &buffer, std::vector<Frame> &frames)
{
    for (;;) {
        const auto s = buffer.find('\0');
        const auto e = buffer.find('\x01');
        if (s == std::string::npos || e == std::string::npos)
            return;
        if (s < e) {
            const std::string body = buffer.substr(s + 1, e - s - 1);
            const std::size_t tag = std::min<std::size_t>(9, body.size());
            frames.push_back({body.substr(0, tag), body.substr(tag)});
        }
        buffer.erase(0, e + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses how the rest is cut into reads and when a dispatch nests.
    const unsigned shape = data[0];
    const std::string_view stream(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::vector<std::string_view> reads;
    for (std::size_t at = 0, n = 0; at < stream.size(); ++n) {
        const std::size_t length = 1 + (shape * 7 + n * 13) % 23;
        reads.push_back(stream.substr(at, length));
        at += length;
    }

    std::string plain;
    std::vector<Frame> expected;
    for (std::string_view read : reads) {
        plain.append(read);
        reference(plain, expected);
    }

    FamilyFrameBuffer buffer;
    std::vector<Frame> got;
    std::size_t next = 0;
    FamilyFrameBuffer::Dispatch dispatch = [&](std::string_view tag, std::string_view payload) {
        got.push_back({std::string(tag), std::string(payload)});
        // A modal box: the next read arrives and is extracted before this dispatch ends.
        if ((got.size() + shape) % 3 == 0 && next < reads.size()) {
            buffer.Append(reads[next++]);
            buffer.Extract(dispatch);
        }
    };
    while (next < reads.size()) {
        buffer.Append(reads[next++]);
        buffer.Extract(dispatch);
    }

    if (got != expected)
        std::abort();
    // What is kept is the unfinished frame from its start marker, or nothing.
    const auto start = plain.find('\0');
    if (buffer.Pending() != (start == std::string::npos ? std::string_view() : std::string_view(plain).substr(start)))
        std::abort();
    return 0;
}
