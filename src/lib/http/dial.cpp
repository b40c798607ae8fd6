/*
 * Races TCP connects over a list of endpoints inside one coroutine loop. Each pass checks for
 * cancellation, then starts one attempt or takes in those that ended, and sleeps on a timer when
 * neither settles the race. Connect handlers and cancel() record state in the shared Race and
 * cancel that timer, leaving the choice of result to the loop. On leaving, the loop closes the
 * sockets of attempts still pending.
 */
#include "lib/http/dial.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quorvel::http {

namespace {

using Clock = std::chrono::steady_clock;
// Waits yield their error as a value: a cancelled timer is the normal wake-up here and must not
// throw.
constexpr auto tuple_token = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// The attempts of one connect(). The handlers of connects still under way
// hold it, so that it outlives a connect() that returned before they ran.
struct Dialer::Race {
    struct Attempt {
        explicit Attempt(const asio::any_io_executor& ex) : socket(ex) {}
        asio::ip::tcp::socket socket;
        Clock::time_point give_up;
        bool pending = false;
        bool gave_up = false;
        bool taken = false;  // its end has been looked at
        asio::error_code ec;
    };

    explicit Race(const asio::any_io_executor& ex) : wake(ex) {}

    // The flags and the count stay untouched: a closed connect still runs its handler, which
    // settles them.
    void close_pending() {
        for (auto& a : attempts) {
            asio::error_code ignored;
            if (a.pending) a.socket.close(ignored);
        }
    }

    std::vector<Attempt> attempts;  // reserved up front: sockets in use never move
    std::size_t pending = 0;
    bool cancelled = false;
    asio::steady_timer wake;  // woken early by every end of an attempt
};

// A6 B6 C6 D4 becomes A6 D4 B6 C6: once one family runs out, the rest of the other follow in
// order.
std::vector<asio::ip::tcp::endpoint> interleave_families(std::vector<asio::ip::tcp::endpoint> endpoints) {
    if (endpoints.empty()) return endpoints;
    const auto first = endpoints.front().protocol();
    std::vector<asio::ip::tcp::endpoint> mine, other, out;
    for (auto& e : endpoints) (e.protocol() == first ? mine : other).push_back(e);
    out.reserve(endpoints.size());
    for (std::size_t i = 0; i < std::max(mine.size(), other.size()); ++i) {
        if (i < mine.size()) out.push_back(mine[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

rt::Task<Dialer::Result> Dialer::connect(std::vector<asio::ip::tcp::endpoint> endpoints,
                                         std::chrono::milliseconds timeout, asio::ip::tcp::socket& out) {
    const auto order = interleave_families(std::move(endpoints));
    auto race = std::make_shared<Race>(ex_);
    race_ = race;
    race->attempts.reserve(order.size());
    // With 3 addresses and 3000 ms each attempt gets 1000 ms from its own start, so silent ones
    // started 250 ms apart give up at about 1000, 1250 and 1500 ms. The max() avoids dividing by
    // zero for an empty list, which ends as failed with host_not_found.
    const auto share = timeout / static_cast<long>(std::max<std::size_t>(1, order.size()));

    Result result{Result::Outcome::failed, asio::error::host_not_found};
    std::size_t next = 0;
    auto next_start = Clock::now();
    for (;;) {
        if (race->cancelled) {
            result.outcome = Result::Outcome::cancelled;
            break;
        }
        const auto now = Clock::now();
        // With nothing pending there is nothing to wait for, so the next address skips the delay.
        if (next < order.size() && (now >= next_start || race->pending == 0)) {
            const auto& ep = order[next++];
            next_start = now + kAttemptDelay;
            // Opened here rather than by asio so that no child process (the
            // statistics one-liners) inherits the connection.
            const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                const int err = errno;
                result.last = asio::error_code(err, asio::system_category());
                if (err == EMFILE || err == ENFILE) {
                    result.outcome = Result::Outcome::no_descriptors;
                    break;
                }
                continue;
            }
            auto& a = race->attempts.emplace_back(ex_);
            asio::error_code ec;
            a.socket.assign(ep.protocol(), fd, ec);
            if (ec) {
                ::close(fd);
                result.last = ec;
                // Neither pending nor holding an error, it would otherwise pass for the winner in
                // the scan below.
                a.taken = true;
                continue;
            }
            a.give_up = now + share;
            a.pending = true;
            ++race->pending;
            a.socket.async_connect(ep, [race, i = race->attempts.size() - 1](const asio::error_code& ec) {
                auto& a = race->attempts[i];
                a.pending = false;
                a.ec = ec;
                --race->pending;
                race->wake.cancel();
            });
            continue;
        }

        Race::Attempt* won = nullptr;
        for (auto& a : race->attempts) {
            if (a.pending || a.taken) continue;
            a.taken = true;
            if (!a.ec) {
                won = &a;
                break;
            }
            // Closing a socket ends its connect with an abort error, so gave_up supplies the real
            // reason. The failure looked at last decides what is reported.
            result.last = a.gave_up ? asio::error::timed_out : a.ec;
            result.outcome = a.gave_up ? Result::Outcome::timed_out : Result::Outcome::failed;
        }
        if (won != nullptr) {
            out = std::move(won->socket);
            result = {Result::Outcome::connected, {}};
            break;
        }
        if (race->pending == 0 && next == order.size()) break;

        // An attempt past its share gives up: closing its socket ends its
        // connect, which wakes this loop.
        auto wake_at = next < order.size() ? next_start : Clock::time_point::max();
        for (auto& a : race->attempts) {
            if (!a.pending || a.gave_up) continue;
            if (a.give_up <= now) {
                a.gave_up = true;
                asio::error_code ignored;
                a.socket.close(ignored);
            } else {
                wake_at = std::min(wake_at, a.give_up);
            }
        }
        // With no address left to start and the pending attempts all closed, this is the maximum
        // time: a connect handler's cancel() then ends the wait.
        race->wake.expires_at(wake_at);
        co_await race->wake.async_wait(tuple_token);
    }
    race->close_pending();
    if (race_ == race) race_.reset();
    co_return result;
}

// Does not wait for connect(), which sees the flag at the top of its next pass, ahead of an
// attempt that connected meanwhile.
void Dialer::cancel() {
    if (!race_) return;
    race_->cancelled = true;
    race_->close_pending();
    race_->wake.cancel();
}

}  // namespace quorvel::http
