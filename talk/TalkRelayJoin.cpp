// SPDX-License-Identifier: MIT
#include "talk/TalkRelayJoin.h"

#include "family/untCommuni.h"
#include "talk/TalkSeal.h"

namespace {

/// Longer than any frame the relay says before the join: past it the relay speaks none.
constexpr std::size_t kMaxPreamble = 4096;

} // namespace

bool TalkRelayJoin::Refuse(std::string reason)
{
    m_state = State::Refused;
    m_reason = std::move(reason);
    m_in.clear();
    return false;
}

bool TalkRelayJoin::Feed(std::string_view bytes, std::string &send, std::string &linkBytes)
{
    if (m_state == State::Refused)
        return false;
    if (m_state == State::Joined) {
        linkBytes.append(bytes);
        return true;
    }
    m_in.append(bytes);
    // Frames one after the other until the answer; a frame cannot be told from the other
    // side's bytes by its look, so the first byte after the answer is theirs.
    std::size_t at = 0;
    while (at < m_in.size()) {
        if (m_in[at] != kFrameStart)
            return Refuse({});
        const std::size_t end = m_in.find(kFrameEnd, at);
        // However the bytes are cut into reads, a frame this long is too long.
        if ((end == std::string::npos ? m_in.size() : end) - at > kMaxPreamble)
            return Refuse({});
        if (end == std::string::npos)
            break;
        const std::string_view body = std::string_view(m_in).substr(at + 1, end - at - 1);
        const std::string_view tag = body.substr(0, kTagLength);
        const std::string_view payload = body.substr(std::min(kTagLength, body.size()));
        at = end + 1;
        if (tag == "#VERSION#" && m_state == State::AwaitVersion) {
            send += FamilyFrame("#JOINTLK#", TalkHex(m_ticket));
            m_state = State::AwaitAnswer;
        } else if (tag == "#TALKERR#") {
            const auto fields = SplitFields(payload);
            return Refuse(fields.empty() ? std::string() : fields.back());
        } else if (tag == "#JOINTLK#" && m_state == State::AwaitAnswer) {
            if (payload != "ok")
                return Refuse({});
            m_state = State::Joined;
            linkBytes.append(std::string_view(m_in).substr(at));
            m_in.clear();
            return true;
        }
        // Any other frame before the answer says nothing to the join.
    }
    m_in.erase(0, at);
    return true;
}
