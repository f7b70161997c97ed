// SPDX-License-Identifier: MIT
#pragma once
// The MD5 message digest (RFC 1321): the identity hash is the hex MD5 of the computer's name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using MD5Digest = std::array<std::uint8_t, 16>;

/// What the reference implementation keeps between updates.
struct MD5Context
{
    std::uint32_t state[4];
    std::uint64_t count; ///< input bits so far
    std::uint8_t buffer[64];
};

void MD5Init(MD5Context &context);
/// Adds bytes; any number of calls, any lengths.
void MD5Update(MD5Context &context, const void *data, std::size_t length);
void MD5Update(MD5Context &context, std::string_view bytes);
/// Pads, returns the digest and clears the whole context to zeros.
MD5Digest MD5Final(MD5Context &context);
/// The digest of one text.
MD5Digest MD5(std::string_view bytes);

/// 32 lower-case hex characters, high four bits of each byte first.
std::string DigestToHex(const MD5Digest &digest);
