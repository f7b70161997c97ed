// SPDX-License-Identifier: MIT
#pragma once
// Bytes that arrive over a socket in reads of sizes the fuzzer chooses.

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

/// The input as a stream and the reads it arrives in. The first byte says how many size
/// bytes follow (its value modulo 8); each size byte gives a read of 1 to 256 bytes, and
/// the sizes repeat until the stream is used up. Without size bytes the stream is one read.
/// Each read is a heap block of exactly its size, so a byte read past it is an ASan error.
struct FuzzReads
{
    std::string_view stream;
    std::vector<std::vector<char>> reads;

    explicit FuzzReads(std::string_view input)
    {
        if (input.empty())
            return;
        const std::size_t sizeBytes = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 8, input.size() - 1);
        const std::string_view sizes = input.substr(1, sizeBytes);
        stream = input.substr(1 + sizeBytes);
        for (std::size_t at = 0, k = 0; at < stream.size(); ++k) {
            const std::size_t size = sizes.empty() ? stream.size() : static_cast<unsigned char>(sizes[k % sizes.size()]) + 1u;
            const std::string_view read = stream.substr(at, size);
            reads.emplace_back(read.begin(), read.end());
            at += read.size();
        }
    }

    static std::string_view View(const std::vector<char> &read) { return {read.data(), read.size()}; }
};
