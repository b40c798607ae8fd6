// Opening a TCP connection to a host of several addresses, the way RFC 8305
// ("happy eyeballs") asks: the addresses in the resolver's order with the
// families taking turns, the next attempt started when one has been pending
// a while or has failed, the first connected socket taken. A host whose
// first address silently drops packets (an AAAA record where IPv6 is
// broken) is then reached through the next one within a fraction of a
// second, not after the whole connect time.
#pragma once

#include "lib/runtime/runtime.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace quorvel::http {

class Dialer {
  public:
    // RFC 8305's recommended "Connection Attempt Delay".
    static constexpr std::chrono::milliseconds kAttemptDelay{250};

    struct Result {
        enum class Outcome {
            connected,
            failed,          // every address refused or failed; `last` says how
            timed_out,       // the last attempts failing gave up after their share
            no_descriptors,  // no socket could be opened: EMFILE or ENFILE
            cancelled,
        };
        Outcome outcome = Outcome::failed;
        asio::error_code last;
    };

    explicit Dialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    ~Dialer() { cancel(); }
    Dialer(const Dialer&) = delete;
    Dialer& operator=(const Dialer&) = delete;

    // Tries `endpoints` until one connects, into `out`. Each attempt gives
    // up after its share of `timeout` (all of it for one address), so that
    // a dead address leaves time to the others. One connect() at a time.
    rt::Task<Result> connect(std::vector<asio::ip::tcp::endpoint> endpoints, std::chrono::milliseconds timeout,
                             asio::ip::tcp::socket& out);
    // Stops the attempts under way: connect() completes as cancelled.
    void cancel();

  private:
    struct Race;
    asio::any_io_executor ex_;
    std::shared_ptr<Race> race_;
};

// The addresses in the order they are tried: the first one's family first,
// then the families taking turns, each in the resolver's order.
std::vector<asio::ip::tcp::endpoint> interleave_families(std::vector<asio::ip::tcp::endpoint> endpoints);

}  // namespace quorvel::http
