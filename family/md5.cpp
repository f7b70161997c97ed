// SPDX-License-Identifier: MIT
#include "family/md5.h"

#include <algorithm>
#include <cstring>

namespace {

// Computes a 16-byte MD5 digest over input that may arrive in pieces, and writes it as hex text.
// MD5Init sets the starting state, MD5Update mixes in each full 64-byte block through transform
// and keeps the remainder in the context's buffer, and MD5Final pads, reads out the state and
// wipes the context. The bit count is also the buffer's fill level, so the two must stay in step.
// Words are assembled and stored byte by byte, low byte first, so the result does not depend on
// the machine's byte order.
std::uint32_t load32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void store32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// n must be 1 to 31, since a shift by 32 is undefined; the steps here pass 4 to 23.
constexpr std::uint32_t rotl(std::uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// The round functions in the forms with the shortest dependency chains: F and G need one
// operation after the last input arrives, and G's two halves are independent, so they add.
inline void stepF(std::uint32_t &a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
                  int s, std::uint32_t t)
{
    // Takes the bit of c where b has a 1 and the bit of d where b has a 0, without needing ~b.
    a += (d ^ (b & (c ^ d))) + x + t;
    a = rotl(a, s) + b;
}

inline void stepG(std::uint32_t &a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
                  int s, std::uint32_t t)
{
    // c & ~d and b & d never have a bit in common, so adding them one after the other carries
    // nothing and equals an OR.
    a += x + t + (c & ~d);
    a += b & d;
    a = rotl(a, s) + b;
}

inline void stepH(std::uint32_t &a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
                  int s, std::uint32_t t)
{
    a += (b ^ c ^ d) + x + t;
    a = rotl(a, s) + b;
}

inline void stepI(std::uint32_t &a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
                  int s, std::uint32_t t)
{
    a += (c ^ (b | ~d)) + x + t;
    a = rotl(a, s) + b;
}

// Mixes one 64-byte block into the state. Each step changes only its first argument, and the next
// call shifts the roles so that the fresh value arrives as b. Every step therefore depends on the
// one before it, and their order cannot change.
void transform(std::uint32_t state[4], const std::uint8_t *block)
{
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load32(block + 4 * i);

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    stepF(a, b, c, d, x[0], 7, 0xd76aa478);
    stepF(d, a, b, c, x[1], 12, 0xe8c7b756);
    stepF(c, d, a, b, x[2], 17, 0x242070db);
    stepF(b, c, d, a, x[3], 22, 0xc1bdceee);
    stepF(a, b, c, d, x[4], 7, 0xf57c0faf);
    stepF(d, a, b, c, x[5], 12, 0x4787c62a);
    stepF(c, d, a, b, x[6], 17, 0xa8304613);
    stepF(b, c, d, a, x[7], 22, 0xfd469501);
    stepF(a, b, c, d, x[8], 7, 0x698098d8);
    stepF(d, a, b, c, x[9], 12, 0x8b44f7af);
    stepF(c, d, a, b, x[10], 17, 0xffff5bb1);
    stepF(b, c, d, a, x[11], 22, 0x895cd7be);
    stepF(a, b, c, d, x[12], 7, 0x6b901122);
    stepF(d, a, b, c, x[13], 12, 0xfd987193);
    stepF(c, d, a, b, x[14], 17, 0xa679438e);
    stepF(b, c, d, a, x[15], 22, 0x49b40821);

    // Each round uses all 16 words once, in its own order: here the index starts at 1 and advances
    // by 5 modulo 16, then from 5 by 3, and last from 0 by 7.
    stepG(a, b, c, d, x[1], 5, 0xf61e2562);
    stepG(d, a, b, c, x[6], 9, 0xc040b340);
    stepG(c, d, a, b, x[11], 14, 0x265e5a51);
    stepG(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    stepG(a, b, c, d, x[5], 5, 0xd62f105d);
    stepG(d, a, b, c, x[10], 9, 0x02441453);
    stepG(c, d, a, b, x[15], 14, 0xd8a1e681);
    stepG(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    stepG(a, b, c, d, x[9], 5, 0x21e1cde6);
    stepG(d, a, b, c, x[14], 9, 0xc33707d6);
    stepG(c, d, a, b, x[3], 14, 0xf4d50d87);
    stepG(b, c, d, a, x[8], 20, 0x455a14ed);
    stepG(a, b, c, d, x[13], 5, 0xa9e3e905);
    stepG(d, a, b, c, x[2], 9, 0xfcefa3f8);
    stepG(c, d, a, b, x[7], 14, 0x676f02d9);
    stepG(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    stepH(a, b, c, d, x[5], 4, 0xfffa3942);
    stepH(d, a, b, c, x[8], 11, 0x8771f681);
    stepH(c, d, a, b, x[11], 16, 0x6d9d6122);
    stepH(b, c, d, a, x[14], 23, 0xfde5380c);
    stepH(a, b, c, d, x[1], 4, 0xa4beea44);
    stepH(d, a, b, c, x[4], 11, 0x4bdecfa9);
    stepH(c, d, a, b, x[7], 16, 0xf6bb4b60);
    stepH(b, c, d, a, x[10], 23, 0xbebfbc70);
    stepH(a, b, c, d, x[13], 4, 0x289b7ec6);
    stepH(d, a, b, c, x[0], 11, 0xeaa127fa);
    stepH(c, d, a, b, x[3], 16, 0xd4ef3085);
    stepH(b, c, d, a, x[6], 23, 0x04881d05);
    stepH(a, b, c, d, x[9], 4, 0xd9d4d039);
    stepH(d, a, b, c, x[12], 11, 0xe6db99e5);
    stepH(c, d, a, b, x[15], 16, 0x1fa27cf8);
    stepH(b, c, d, a, x[2], 23, 0xc4ac5665);

    stepI(a, b, c, d, x[0], 6, 0xf4292244);
    stepI(d, a, b, c, x[7], 10, 0x432aff97);
    stepI(c, d, a, b, x[14], 15, 0xab9423a7);
    stepI(b, c, d, a, x[5], 21, 0xfc93a039);
    stepI(a, b, c, d, x[12], 6, 0x655b59c3);
    stepI(d, a, b, c, x[3], 10, 0x8f0ccc92);
    stepI(c, d, a, b, x[10], 15, 0xffeff47d);
    stepI(b, c, d, a, x[1], 21, 0x85845dd1);
    stepI(a, b, c, d, x[8], 6, 0x6fa87e4f);
    stepI(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    stepI(c, d, a, b, x[6], 15, 0xa3014314);
    stepI(b, c, d, a, x[13], 21, 0x4e0811a1);
    stepI(a, b, c, d, x[4], 6, 0xf7537e82);
    stepI(d, a, b, c, x[11], 10, 0xbd3af235);
    stepI(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    stepI(b, c, d, a, x[9], 21, 0xeb86d391);

    // The block's result is added to the old state, not stored over it, which chains each block to
    // those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void MD5Init(MD5Context &context)
{
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    context.count = 0;
    std::memset(context.buffer, 0, sizeof context.buffer);
}

void MD5Update(MD5Context &context, const void *data, std::size_t length)
{
    const auto *input = static_cast<const std::uint8_t *>(data);
    // Must be read before count grows. The count is in bits, so after 70 bytes it is 560, and 560
    // >> 3 & 63 gives 6 bytes waiting in the buffer.
    std::size_t used = (context.count >> 3) & 63;
    context.count += std::uint64_t(length) << 3;

    if (used > 0) {
        const std::size_t take = std::min(length, 64 - used);
        std::memcpy(context.buffer + used, input, take);
        input += take;
        length -= take;
        used += take;
        // Still short of a block: the bytes wait in the buffer for a later call.
        if (used < 64)
            return;
        transform(context.state, context.buffer);
    }
    // Whole blocks straight from the caller's bytes, without a copy.
    for (; length >= 64; input += 64, length -= 64)
        transform(context.state, input);
    // The 1 to 63 bytes left go to the buffer's start, because the buffer is empty by now and the
    // next call finds their number from count.
    if (length > 0)
        std::memcpy(context.buffer, input, length);
}

void MD5Update(MD5Context &context, std::string_view bytes)
{
    MD5Update(context, bytes.data(), bytes.size());
}

MD5Digest MD5Final(MD5Context &context)
{
    // The length is saved first, low byte first, because the padding goes through MD5Update and
    // raises count too.
    std::uint8_t lengthBytes[8];
    for (int i = 0; i < 8; ++i)
        lengthBytes[i] = static_cast<std::uint8_t>(context.count >> (8 * i));

    // A 0x80 byte, then zeros up to 56 bytes modulo 64, then the bit count.
    static const std::uint8_t padding[64] = {0x80};
    const std::size_t used = (context.count >> 3) & 63;
    // Leaves exactly 8 bytes free in the last block. With 3 bytes used, 53 are added to reach 56;
    // with 60 used the length no longer fits, so 60 are added to reach 120, and a second block is
    // filled.
    MD5Update(context, padding, used < 56 ? 56 - used : 120 - used);
    MD5Update(context, lengthBytes, 8);

    MD5Digest digest;
    for (int i = 0; i < 4; ++i)
        store32(digest.data() + 4 * i, context.state[i]);
    // The state is zero afterwards, so the context needs MD5Init before it can take another
    // message.
    std::memset(&context, 0, sizeof context);
    return digest;
}

MD5Digest MD5(std::string_view bytes)
{
    MD5Context context;
    MD5Init(context);
    MD5Update(context, bytes);
    return MD5Final(context);
}

std::string DigestToHex(const MD5Digest &digest)
{
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (std::uint8_t byte : digest) {
        // The byte 0x4f gives "4" from its high half, then "f" from its low half.
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}
