// SPDX-License-Identifier: MIT
#pragma once
// Writing to the family connection.

#include "platform/Sockets.h"

#include <string_view>

/// Writes one frame in one write; nothing when the connection is not open.
void SendFamilyMessage(TClientSocket &connection, std::string_view tag, std::string_view payload = {});
