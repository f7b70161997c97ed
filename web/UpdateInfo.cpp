// SPDX-License-Identifier: MIT
#include "web/UpdateInfo.h"

#include "app/untTiko.h"

// Picks the announced version out of the body and tests it as plain text, not as a number.
std::string ReadUpdateVersion(std::string_view body)
{
    for (const std::string &line : SplitLines(body)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos && FoldAscii(std::string_view(line).substr(0, equals)) == "ver")
            return line.substr(equals + 1);
    }
    return {};
}

bool AnnouncesOtherVersion(std::string_view value)
{
    // Empty, as from a body without a "ver" line, announces nothing; "0.4" and "0.50" both differ
    // from "0.5".
    return !value.empty() && value != ProgramVersion;
}
