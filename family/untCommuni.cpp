// SPDX-License-Identifier: MIT
#include "family/untCommuni.h"

#include "family/md5.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstring>

std::string FamilyFrame(std::string_view tag, std::string_view payload)
{
    std::string frame;
    frame.reserve(tag.size() + payload.size() + 2);
    frame += kFrameStart;
    frame += tag;
    frame += payload;
    frame += kFrameEnd;
    return frame;
}

std::vector<std::string> SplitFields(std::string_view text)
{
    std::vector<std::string> fields;
    for (auto p = text.find(kFieldSeparator); p != std::string_view::npos; p = text.find(kFieldSeparator)) {
        fields.emplace_back(text.substr(0, p));
        text.remove_prefix(p + kFieldSeparator.size());
    }
    if (!text.empty())
        fields.emplace_back(text);
    return fields;
}

namespace {

/// The whole text as a decimal integer of type T with an optional sign, or nothing.
template <typename T> std::optional<T> readDecimal(std::string_view text)
{
    // from_chars takes a minus sign but not a plus sign; "+-1" is no number.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-'))
            return std::nullopt;
    }
    T value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<std::uint32_t> ReadMemberID(std::string_view text)
{
    const auto value = readDecimal<std::int64_t>(text);
    if (!value)
        return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value));
}

std::string WriteMemberID(std::uint32_t id)
{
    return std::to_string(id);
}

std::optional<std::int32_t> ReadProtocolVersion(std::string_view text)
{
    return readDecimal<std::int32_t>(text);
}

void FamilyFrameBuffer::Append(std::string_view bytes)
{
    // Discard consumed bytes once they are at least half of the buffer: each byte moves
    // at most once on average.
    if (m_front > 0 && m_front >= m_bytes.size() - m_front) {
        m_bytes.erase(0, m_front);
        m_scan -= m_front;
        m_front = 0;
    }
    m_bytes.append(bytes);
}

std::string FamilyFrameBuffer::Release()
{
    std::string rest = m_bytes.substr(m_front);
    m_bytes.clear();
    m_front = m_scan = 0;
    return rest;
}

bool FamilyFrameBuffer::Extract(const Dispatch &dispatch, std::size_t maxFrames)
{
    for (std::size_t handed = 0;; ++handed) {
        if (m_front < m_bytes.size() && m_bytes[m_front] != kFrameStart) {
            const auto start = m_bytes.find(kFrameStart, m_front);
            m_front = start == std::string::npos ? m_bytes.size() : start;
            m_scan = m_front + 1;
        }
        if (m_front == m_bytes.size()) {
            m_bytes.clear();
            m_front = m_scan = 0;
            return false;
        }
        if (handed == maxFrames)
            return true;
        const auto end = m_bytes.find(kFrameEnd, std::max(m_scan, m_front + 1));
        if (end == std::string::npos) {
            m_scan = m_bytes.size();
            return false;
        }
        // The frame leaves the buffer before it is handed over. Whichever is smaller, the
        // frame or what follows it, is copied: a large frame is moved out whole.
        std::string frame;
        std::size_t bodyAt = 0;
        if (end + 1 - m_front >= m_bytes.size() - end - 1) {
            frame = std::move(m_bytes);
            m_bytes.assign(frame, end + 1);
            frame.resize(end);
            bodyAt = m_front + 1;
            m_front = 0;
        } else {
            frame.assign(m_bytes, m_front + 1, end - m_front - 1);
            m_front = end + 1;
        }
        m_scan = m_front + 1;
        const std::string_view body = std::string_view(frame).substr(bodyAt);
        const std::size_t tagLength = std::min(kTagLength, body.size());
        dispatch(body.substr(0, tagLength), body.substr(tagLength));
    }
}

std::string ReadComputerName()
{
    // Linux host names have at most HOST_NAME_MAX bytes; no NetBIOS 15-character limit.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name) != 0)
        return {};
    return std::string(name, strnlen(name, sizeof name));
}

std::string MD5Hex(std::string_view text)
{
    return DigestToHex(MD5(text));
}
