// SPDX-License-Identifier: MIT
// An update-information file from a web server: any bytes give the version of the first
// "ver" line, as a reading of the text one byte at a time finds it.

#include "web/UpdateInfo.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

/// Lines end at CR LF, CR or LF and a NUL ends the text; the name is the text before the
/// line's first '=', compared with "ver" without regard to ASCII case.
std::string ReferenceVersion(std::string_view body)
{
    std::string line;
    const auto versionOf = [&line](std::string &version) {
        const std::size_t equals = line.find('=');
        if (equals != 3)
            return false;
        for (std::size_t i = 0; i < 3; ++i)
            if ((line[i] | 0x20) != "ver"[i])
                return false;
        version = line.substr(4);
        return true;
    };
    std::string version;
    for (std::size_t i = 0; i < body.size() && body[i] != '\0'; ++i) {
        if (body[i] != '\r' && body[i] != '\n') {
            line += body[i];
            continue;
        }
        if (versionOf(version))
            return version;
        line.clear();
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')
            ++i;
    }
    return versionOf(version) ? version : std::string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    const std::string version = ReadUpdateVersion(body);
    if (version != ReferenceVersion(body))
        std::abort();
    if (AnnouncesOtherVersion(version) != (!version.empty() && version != ProgramVersion))
        std::abort();
    return 0;
}
