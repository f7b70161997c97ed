// SPDX-License-Identifier: MIT
// Family frames from any bytes, cut into any reads: the extraction hands over the same
// frames in the same order as a plain scan of all the bytes at once, also when a dispatch
// reads more and extracts again inside itself (a modal box) or throws (a malformed record).

#include "FuzzReads.h"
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

/// Every start marker begins a frame that runs to the next end marker; bytes outside a
/// frame are dropped; a frame without its end marker stays pending.
std::vector<Frame> ReferenceFrames(std::string_view bytes, std::string_view &pending)
{
    std::vector<Frame> frames;
    pending = {};
    for (std::size_t at = 0;;) {
        const std::size_t start = bytes.find(kFrameStart, at);
        if (start == std::string_view::npos)
            return frames;
        const std::size_t end = bytes.find(kFrameEnd, start + 1);
        if (end == std::string_view::npos) {
            pending = bytes.substr(start);
            return frames;
        }
        const std::string_view body = bytes.substr(start + 1, end - start - 1);
        frames.push_back({std::string(body.substr(0, kTagLength)),
                          std::string(body.substr(std::min(kTagLength, body.size())))});
        at = end + 1;
    }
}

struct Malformed
{
};

constexpr int kMaxNesting = 4;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Two bytes choose, by a frame's number modulo 8, which dispatches open a nested
    // extraction of the next read and which throw; the rest is the stream and its reads.
    if (size < 2)
        return 0;
    const unsigned nests = data[0];
    const unsigned throws = data[1];
    const FuzzReads input(std::string_view(reinterpret_cast<const char *>(data) + 2, size - 2));

    FamilyFrameBuffer buffer;
    std::vector<Frame> got;
    std::size_t nextRead = 0;
    int depth = 0;
    FamilyFrameBuffer::Dispatch dispatch = [&](std::string_view tag, std::string_view payload) {
        const std::size_t number = got.size();
        got.push_back({std::string(tag), std::string(payload)});
        if ((nests >> (number % 8) & 1) && depth < kMaxNesting && nextRead < input.reads.size()) {
            struct Level
            {
                int &depth;
                explicit Level(int &d) : depth(++d) {}
                ~Level() { --depth; }
            } level(depth);
            buffer.Append(FuzzReads::View(input.reads[nextRead++]));
            buffer.Extract(dispatch);
            // The views handed over must outlive the nested extraction.
            if (tag != got[number].tag || payload != got[number].payload)
                std::abort();
        }
        if (throws >> (number % 8) & 1)
            throw Malformed{};
    };

    while (nextRead < input.reads.size()) {
        buffer.Append(FuzzReads::View(input.reads[nextRead++]));
        try {
            buffer.Extract(dispatch);
        } catch (const Malformed &) {
        }
    }
    // Frames behind one whose dispatch threw wait for the next call; each throw takes a frame.
    for (bool done = false; !done;) {
        try {
            buffer.Extract(dispatch);
            done = true;
        } catch (const Malformed &) {
        }
    }

    std::string_view pending;
    if (got != ReferenceFrames(input.stream, pending) || buffer.Pending() != pending)
        std::abort();
    return 0;
}
