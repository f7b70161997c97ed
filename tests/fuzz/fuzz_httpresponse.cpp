// A web server's response, in reads of any size: the reader never fails other than with a
// conversion error, completes at most once, and keeps every byte where it belongs.

#include "web/HttpResponse.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t readSize = data[0] % 64 + 1;
    const std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);

    HttpResponse response;
    response.Start();
    std::string fed;
    bool completed = false;
    bool failed = false;
    for (std::size_t at = 0; at < bytes.size(); at += readSize) {
        const std::string_view read = bytes.substr(at, readSize);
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
