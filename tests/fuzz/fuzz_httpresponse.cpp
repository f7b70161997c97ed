// A web server's response, cut into reads anywhere: the reader never fails other than with
// a conversion error, completes at most once, keeps every byte where it belongs, and after
// each read has either completed or is still waiting. Each read is a heap block of exactly
// its size, so a byte read past it is an ASan error.

#include "FuzzReads.h"
#include "web/HttpResponse.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const FuzzReads input(std::string_view(reinterpret_cast<const char *>(data), size));

    HttpResponse response;
    response.Start();
    std::string fed;
    bool completed = false;
    bool failed = false;
    for (const auto &block : input.reads) {
        const std::string_view read = FuzzReads::View(block);
        bool done = false;
        try {
            done = response.Feed(read);
        } catch (const EConvertError &) {
            if (failed || completed || !response.Header().empty())
                std::abort();
            failed = true;
            continue;
        }
        if (done && (completed || failed || response.Busy()))
            std::abort();
        if (!done && !completed && !failed && !response.Busy())
            std::abort(); // neither complete nor waiting
        if (!completed && !failed)
            fed.append(read);
        if (done) {
            completed = true;
            // With a length, the body is every byte after the header up to this read.
            if (response.LengthKnown() && response.Header() + response.Body() != fed)
                std::abort();
        }
    }
    const std::string &header = response.Header();
    if (!header.empty() && fed.compare(0, header.size(), header) != 0)
        std::abort();
    if (response.Busy() == completed && !failed)
        std::abort();
    return 0;
}
