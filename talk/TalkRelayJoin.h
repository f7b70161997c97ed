// SPDX-License-Identifier: MIT
#pragma once
// This side's join through the relay, fed the bytes of the join connection: the relay
// greets, the ticket is shown, the relay answers; from then on every byte is the other
// side's.

#include <string>
#include <string_view>

class TalkRelayJoin
{
public:
    enum class State {
        AwaitVersion, ///< nothing from the relay yet
        AwaitAnswer,  ///< the ticket is shown
        Joined,       ///< every further byte is the other side's
        Refused,      ///< the relay said no, or spoke no frames: the connection is to be closed
    };

    /// ticket: the relay's one-time key for this side, raw.
    explicit TalkRelayJoin(std::string ticket) : m_ticket(std::move(ticket)) {}

    /// Takes the bytes of one read. What is to be written to the relay is appended to
    /// send; bytes that came after the relay's answer, the other side's, to linkBytes.
    /// False once Refused.
    bool Feed(std::string_view bytes, std::string &send, std::string &linkBytes);
    State Current() const { return m_state; }
    /// The relay's reason word when it refused; empty when it spoke no frames.
    const std::string &Reason() const { return m_reason; }

private:
    bool Refuse(std::string reason);

    std::string m_ticket;
    State m_state = State::AwaitVersion;
    std::string m_reason;
    std::string m_in;
};
