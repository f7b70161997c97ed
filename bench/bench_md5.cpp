// SPDX-License-Identifier: MIT
// MD5 throughput against OpenSSL's (EVP) on a short text, a medium and a large buffer.
#include "bench/Summary.h"
#include "family/md5.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace {

// Both benchmarks hash the same deterministic bytes at each of these sizes and report throughput
// over them, so their rows can be compared directly. Registration appends the size to each name,
// and the initializer at the end rebuilds those names from this array to pair the rows. A changed
// size therefore reaches both places, while an added one also needs its own Arg in the
// registrations.
constexpr long kSizes[] = {32, 64 << 10, 16 << 20};

std::string input(long size)
{
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // Since 131 is odd, the low byte runs through all 256 values before it repeats: 7, then 138,
    // then 269, which is cut to 13.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 + 7);
    return bytes;
}

void md5Kiroru(benchmark::State &state)
{
    const std::string bytes = input(state.range(0));
    for (auto _ : state) {
        MD5Digest digest = MD5(bytes);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void md5OpenSSL(benchmark::State &state)
{
    const std::string bytes = input(state.range(0));
    // Fetched once and a context reused: OpenSSL at its best for short inputs too.
    const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "MD5", nullptr),
                                                              EVP_MD_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    if (!md || !context) {
        state.SkipWithError("OpenSSL has no MD5");
        return;
    }
    for (auto _ : state) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // A context that has been finalised takes no more data until it is initialised again, so
        // this belongs inside the loop.
        EVP_DigestInit_ex(context.get(), md.get(), nullptr);
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
        EVP_DigestFinal_ex(context.get(), digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(md5Kiroru)->Name("md5/kiroru")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
BENCHMARK(md5OpenSSL)->Name("md5/openssl")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

const bool compared = [] {
    for (long size : kSizes)
        bench::ComparePeer("md5/kiroru/" + std::to_string(size), "md5/openssl/" + std::to_string(size));
    return true;
}();

} // namespace
