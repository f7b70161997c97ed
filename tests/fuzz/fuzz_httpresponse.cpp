// SPDX-License-Identifier: MIT
// A web server's response, cut into reads anywhere: the reader never fails other than with
// a conversion error or a page too large, completes at most once, keeps every byte where it belongs, and after
// each read has either completed or is still waiting. The cuts change nothing but how many
// bytes past the end the completing read brings: the same response arrives in one read.
// Each read is a heap block of exactly its size, so a byte read past it is an ASan error.

#include "FuzzReads.h"
#include "web/HttpResponse.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Outcome
{
    bool completed = false;
    bool failed = false;
    bool lengthKnown = false;
    std::string header;
    std::string body;
};

Outcome FeedReads(const std::vector<std::vector<char>> &reads)
{
    HttpResponse response;
    response.Start();
    Outcome outcome;
    std::string fed;
    for (const auto &block : reads) {
        const std::string_view read = FuzzReads::View(block);
        bool done = false;
        try {
            done = response.Feed(read);
        } catch (const EConvertError &) {
            if (outcome.failed || outcome.completed || !response.Header().empty())
                std::abort();
            outcome.failed = true;
            continue;
        } catch (const EPageTooLarge &) {
            if (outcome.failed || outcome.completed || response.Busy())
                std::abort();
            outcome.failed = true;
            continue;
        }
        if (done && (outcome.completed || outcome.failed || response.Busy()))
            std::abort();
        if (!done && !outcome.completed && !outcome.failed && !response.Busy())
            std::abort(); // neither complete nor waiting
        if (!outcome.completed && !outcome.failed)
            fed.append(read);
        if (done) {
            outcome.completed = true;
            // With a length, the body is every byte after the header up to this read.
            if (response.LengthKnown() && response.Header() + response.Body() != fed)
                std::abort();
        }
    }
    outcome.header = response.Header();
    if (!outcome.header.empty() && fed.compare(0, outcome.header.size(), outcome.header) != 0)
        std::abort();
    if (response.Busy() == outcome.completed && !outcome.failed)
        std::abort();
    outcome.lengthKnown = response.LengthKnown();
    outcome.body = response.Body();
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const FuzzReads input(std::string_view(reinterpret_cast<const char *>(data), size));
    const Outcome cut = FeedReads(input.reads);
    const Outcome whole = FeedReads({std::vector<char>(input.stream.begin(), input.stream.end())});
    if (cut.failed != whole.failed || cut.completed != whole.completed || cut.header != whole.header ||
        cut.lengthKnown != whole.lengthKnown)
        std::abort();
    // In one read the completing read is the whole rest; a line-mode response may also
    // complete within a line that a cut ends early.
    if (cut.completed && whole.body.compare(0, cut.body.size(), cut.body) != 0)
        std::abort();
    return 0;
}
