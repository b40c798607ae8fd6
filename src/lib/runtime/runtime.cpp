#include "lib/runtime/runtime.hpp"

#include "lib/log/log.hpp"

#include <stdexcept>
#include <thread>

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

void run_paced(asio::io_context& io, std::chrono::microseconds period) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        if (io.run_one() == 0) {
            // Stopped (nothing in the daemon stops it) or out of work.
            io.restart();
            continue;
        }
        const auto woke = Clock::now();
        io.poll();
        const auto rest = woke + period - Clock::now();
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
