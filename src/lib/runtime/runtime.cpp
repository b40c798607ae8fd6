#include "lib/runtime/runtime.hpp"

#include "lib/log/log.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel::rt {

namespace detail {
std::atomic<std::size_t> g_live_tasks{0};

void report_task_failure(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::line(std::string("task failed: ") + ex.what());
    }
}
}  // namespace detail

std::size_t live_tasks() { return detail::g_live_tasks.load(std::memory_order_relaxed); }

std::chrono::microseconds Pacer::rest(Clock::time_point woke, std::size_t arrivals) {
    using std::chrono::duration;
    if (last_woke_ && woke > *last_woke_) {
        const double dt = duration<double>(woke - *last_woke_).count();
        const double now_rate = static_cast<double>(arrivals - last_arrivals_) / dt;
        if (now_rate >= rate_) {
            rate_ = now_rate;
        } else {
            // Exponential decay weighted by the time since the last turn: a
            // long quiet spell forgets an earlier storm at once.
            const double weight = 1 - std::exp(-dt / duration<double>(s_.smoothing).count());
            rate_ += (now_rate - rate_) * weight;
        }
    }
    last_woke_ = woke;
    last_arrivals_ = arrivals;
    // In microseconds, where the bounds are whole numbers.
    using Micros = duration<double, std::micro>;
    const Micros wanted = rate_ > 0 ? Micros(duration<double>(s_.batch / rate_)) : Micros(s_.longest);
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::clamp(wanted, Micros(s_.shortest), Micros(s_.longest)));
}

namespace {
// The loop whose turn runs on this thread, and the work for its end.
struct Turn {
    asio::io_context* io = nullptr;
    std::vector<std::function<void()>> at_end;
};
thread_local Turn t_turn;
}  // namespace

void at_turn_end(asio::io_context& io, std::function<void()> work) {
    if (t_turn.io != &io) {
        asio::post(io, std::move(work));
        return;
    }
    t_turn.at_end.push_back(std::move(work));
}

bool run_turn(asio::io_context& io, std::chrono::steady_clock::time_point& began) {
    struct Within {
        asio::io_context* outer;
        explicit Within(asio::io_context& io) : outer(std::exchange(t_turn.io, &io)) {}
        ~Within() { t_turn.io = outer; }
    } within(io);
    if (io.run_one() == 0) return false;
    began = std::chrono::steady_clock::now();
    io.poll();
    // Work that asks for more at the end of the turn gets it at once.
    while (!t_turn.at_end.empty()) {
        auto work = std::move(t_turn.at_end);
        t_turn.at_end.clear();
        for (auto& w : work) w();
    }
    return true;
}

void run_paced(asio::io_context& io, Pacer pacer, std::size_t (*arrivals)()) {
    using Clock = Pacer::Clock;
    for (;;) {
        Clock::time_point woke;
        if (!run_turn(io, woke)) {
            // Stopped (nothing in the daemon stops it) or out of work.
            io.restart();
            continue;
        }
        const auto rest = woke + pacer.rest(woke, arrivals()) - Clock::now();
        if (rest > Clock::duration::zero()) std::this_thread::sleep_for(rest);
    }
}

Task<void> Mutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { waiters_.emplace_back(std::move(handler)); }, asio::use_awaitable);
    // Ownership was handed over by unlock(): locked_ stayed true.
}

void Mutex::unlock() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next();
}

}  // namespace quorvel::rt
