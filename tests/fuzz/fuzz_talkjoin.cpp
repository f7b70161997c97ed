// SPDX-License-Identifier: MIT
// The relay's join driven by any sequence of arrangements, joins with real, used, expired
// and made-up tickets, reads within and at the edge of what it allows, closes, departures
// and clock steps. Every byte a connection sends is its own number, so a delivery shows
// where it came from: it must come from the other side of the same talk, to a connection
// still open, never past the bound of what the partner has not taken, and a ticket opens
// at most one join, within its life.

#include "tools/kiroru-familyd/TalkJoin.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = TalkJoin::Clock;

struct Issued
{
    std::string ticket;
    std::uint64_t arrangement = 0;
    Clock::time_point at;
    bool used = false;
};

struct Model : TalkJoin::Sink
{
    std::map<TalkJoin::Connection, std::uint64_t> joined; ///< connection: its arrangement
    std::set<TalkJoin::Connection> closed;
    std::map<TalkJoin::Connection, std::size_t> unwritten;

    void Deliver(TalkJoin::Connection to, std::string_view bytes) override
    {
        const auto target = joined.find(to);
        if (target == joined.end() || closed.contains(to))
            std::abort();
        // Each delivery is one read of one side, or what one side sent with its ticket.
        if (bytes.empty() || bytes.find_first_not_of(bytes[0]) != std::string_view::npos)
            std::abort();
        const auto from = joined.find(static_cast<unsigned char>(bytes[0]));
        if (from == joined.end() || from->first == to || from->second != target->second)
            std::abort();
        unwritten[to] += bytes.size();
    }
    void Close(TalkJoin::Connection connection) override
    {
        if (!joined.contains(connection))
            std::abort();
        closed.insert(connection);
    }
    void Tell(std::uint32_t, std::uint32_t, std::string_view) override {}
    void Log(const std::string &) override {}
};

constexpr std::size_t kMaxEarly = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Model model;
    TalkJoin join(3, 4096, model);
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    std::vector<Issued> issued;
    std::vector<TalkJoin::Connection> connections;
    TalkJoin::Connection nextConnection = 1;
    std::uint64_t arrangements = 0;
    std::size_t at = 0;
    const auto next = [&]() -> unsigned { return at < size ? data[at++] : 0; };

    while (at < size) {
        const unsigned op = next();
        const unsigned arg = next();
        switch (op % 8) {
        case 0: { // arrange
            TalkJoin::Refusal why{};
            const std::uint32_t asker = 1 + arg % 5, asked = 1 + arg / 5 % 5;
            if (const auto tickets = join.Arrange(asker, asked, now, why)) {
                ++arrangements;
                issued.push_back({tickets->asker, arrangements, now});
                issued.push_back({tickets->asked, arrangements, now});
            }
            break;
        }
        case 1: { // join, with a ticket issued or made up, and a few early bytes
            if (nextConnection > 200)
                break;
            const TalkJoin::Connection connection = nextConnection++;
            Issued *ticket = issued.empty() || arg == 255 ? nullptr : &issued[arg % issued.size()];
            const std::string text = ticket ? ticket->ticket : std::string(64, 'f');
            const std::string early(next() % kMaxEarly, static_cast<char>(connection));
            // Recorded before it runs, as the second join delivers the first side's bytes.
            if (ticket)
                model.joined[connection] = ticket->arrangement;
            const auto result = join.Join(connection, text, early, now);
            const bool good = ticket && !ticket->used && now < ticket->at + TalkJoin::kTicketLife;
            if (result == TalkJoin::Joined::bad) {
                model.joined.erase(connection);
                // A good ticket may still be refused: its talk gave way or its member left.
                break;
            }
            if (!good)
                std::abort();
            ticket->used = true;
            connections.push_back(connection);
            break;
        }
        case 2: { // read what is allowed, or a little less
            if (connections.empty())
                break;
            const TalkJoin::Connection from = connections[arg % connections.size()];
            if (model.closed.contains(from))
                break;
            const auto partner = join.Partner(from);
            const std::size_t lag = partner ? model.unwritten[*partner] : 0;
            const auto allowed = join.Readable(from, lag, now);
            if (allowed.bytes > 0 && !partner)
                std::abort();
            if (allowed.bytes > TalkJoin::kMaxRead ||
                lag + allowed.bytes > TalkJoin::kMaxUnwritten + 2 * kMaxEarly)
                std::abort();
            const std::size_t taken = allowed.bytes - allowed.bytes * (next() % 4) / 4;
            join.Carry(from, std::string(taken, static_cast<char>(from)), now);
            break;
        }
        case 3: // a connection's output is written
            if (!connections.empty())
                model.unwritten[connections[arg % connections.size()]] = 0;
            break;
        case 4: // a connection closes
            if (!connections.empty()) {
                const TalkJoin::Connection connection = connections[arg % connections.size()];
                if (!model.closed.contains(connection)) {
                    join.Closed(connection);
                    model.closed.insert(connection);
                }
            }
            break;
        case 5:
            join.Left(1 + arg % 5);
            break;
        case 6: // time passes: up to about a quarter of an hour
            now += std::chrono::milliseconds(1) * (arg * arg * arg * 60 / 16);
            join.Expire(now);
            if (const auto due = join.NextDue(); due && *due <= now)
                std::abort();
            break;
        case 7:
            join.Answer(1 + arg % 5, 1 + arg / 5 % 5);
            break;
        }
    }
    // A connection the join closed is forgotten: reads from it carry nothing.
    for (TalkJoin::Connection connection : model.closed)
        if (join.Partner(connection) || join.Readable(connection, 0, now).bytes != 0)
            std::abort();
    return 0;
}
