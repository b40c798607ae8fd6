// Tasks, unbuffered channels and select on one io_context.
//
// Everything here runs on a single-threaded io_context: a channel is only
// touched from its executor's thread, so it needs no lock.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace quorvel::rt {

template <class T>
using Task = asio::awaitable<T>;

// Count of live tasks started through spawn(): the "Goroutine Count" figure.
std::size_t live_tasks();

namespace detail {
extern std::atomic<std::size_t> g_live_tasks;
void report_task_failure(std::exception_ptr e);
}  // namespace detail

// Starts a task. The task runs until it returns; an exception that escapes it
// is logged (it is a fault) and the task ends.
template <class Executor>
void spawn(Executor ex, Task<void> task) {
    detail::g_live_tasks.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
        detail::g_live_tasks.fetch_sub(1, std::memory_order_relaxed);
        if (e) detail::report_task_failure(e);
    });
}

// How long the event loop rests after a turn, from how fast work (events)
// arrives: long enough that about `batch` arrivals gather for the next turn,
// between `shortest` and `longest`. Each wake-up costs a context switch and a
// round of system calls (tens of microseconds on a virtual machine), so a
// light load is best handled in few, fuller turns; under a heavy load turns
// are full anyway, and short rests keep what waits for the next one (and the
// latency added to it) small. A faster arrival rate shortens the rests at
// once; a slower one lengthens them over about `smoothing`, so that a storm's
// quieter moments do not.
class Pacer {
  public:
    using Clock = std::chrono::steady_clock;
    struct Settings {
        std::chrono::microseconds shortest;
        std::chrono::microseconds longest;
        double batch;
        std::chrono::microseconds smoothing;
    };

    explicit Pacer(Settings settings) : s_(settings) {}

    // A turn began at `woke`, when `arrivals` (a running count) had come in
    // all told: the time to rest from `woke` on before the next turn.
    std::chrono::microseconds rest(Clock::time_point woke, std::size_t arrivals);

  private:
    Settings s_;
    std::optional<Clock::time_point> last_woke_;
    std::size_t last_arrivals_ = 0;
    double rate_ = 0;
};

// Runs the loop for ever, resting between turns as `pacer` says: after a
// turn that took less than its rest, the loop sleeps for the remainder, and
// whatever arrived meanwhile (socket reads, due timers, answers) is handled
// in the next turn together. `arrivals` gives the running count of arrivals
// that pacing follows. An idle loop sleeps until work arrives, as
// io_context::run() does; a busy one never rests.
[[noreturn]] void run_paced(asio::io_context& io, Pacer pacer, std::size_t (*arrivals)());

// One turn of the loop: waits for a handler of `io` and runs it, noting in
// `began` when it ran, then every handler ready (the socket reads, due
// timers and answers that came meanwhile, and what they post), then the
// work at_turn_end() was given. False, having run nothing, when `io` is out
// of work or stopped. run_paced runs the loop as such turns.
bool run_turn(asio::io_context& io, std::chrono::steady_clock::time_point& began);

// Runs `work` once the current turn of `io` (run_turn) has run every
// handler ready, before the loop rests: work that costs per call rather
// than per item (a spool's transaction) is done once for all that the turn
// gathered. Called from a handler of `io`. Outside a turn (a test's
// io_context::run()) `work` is posted to `io` instead.
void at_turn_end(asio::io_context& io, std::function<void()> work);

// Runs a coroutine lambda as a task, keeping the lambda (and so its
// captures) alive in the task's frame. A capturing lambda coroutine called
// directly dies at the end of the full expression, leaving its frame with
// dangling captures.
template <class F>
Task<void> task_of(F f) {
    co_await f();
}

// Waits for the given duration on a timer of the current task's executor.
inline Task<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// A move-only, type-erased completion handler for signature void(Args...).
// Completion is always posted to the handler's executor, never run inline,
// so a sender never re-enters the receiver's coroutine.
template <class... Args>
class Completion {
    struct Base {
        virtual ~Base() = default;
        virtual void complete(Args... args) = 0;
    };
    template <class H>
    struct Impl final : Base {
        explicit Impl(H&& h) : handler(std::move(h)) {}
        void complete(Args... args) override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler), tup = std::make_tuple(std::move(args)...)]() mutable {
                std::apply(std::move(h), std::move(tup));
            });
        }
        H handler;
    };
    std::unique_ptr<Base> impl_;

  public:
    Completion() = default;
    template <class H>
    explicit Completion(H&& h) : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
    explicit operator bool() const { return impl_ != nullptr; }
    void operator()(Args... args) {
        auto p = std::move(impl_);
        p->complete(std::move(args)...);
    }
};

namespace detail {

// A waiting receiver. `done` lets one select() register the same wait on
// several channels: the first channel to deliver wins, the others skip it.
template <class T>
struct Receiver {
    virtual ~Receiver() = default;
    virtual bool done() const = 0;
    // Delivers a value (or nullopt when the channel closed).
    virtual void deliver(std::optional<T> v) = 0;
};

}  // namespace detail

// Unbuffered channel: send() completes when a receiver has taken the value.
template <class T>
class Channel {
  public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Completes with true once a receiver took the value, false if closed.
    Task<bool> send(T value) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
            [this](auto handler, T v) { start_send(std::move(v), Completion<bool>(std::move(handler))); },
            asio::use_awaitable, std::move(value));
    }

    // Completes with the next value, or nullopt once the channel is closed.
    Task<std::optional<T>> receive() {
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
            [this](auto handler) {
                add_receiver(std::make_shared<Plain>(Completion<std::optional<T>>(std::move(handler))));
            },
            asio::use_awaitable);
    }

    // Closes the channel: waiting and later receivers get nullopt, waiting
    // and later senders get false.
    void close() {
        closed_ = true;
        auto senders = std::move(senders_);
        for (auto& s : senders) s.done(false);
        auto receivers = std::move(receivers_);
        for (auto& r : receivers)
            if (!r->done()) r->deliver(std::nullopt);
    }

    bool closed() const { return closed_; }

    // Registers a receiver (used by select()).
    void add_receiver(std::shared_ptr<detail::Receiver<T>> r) {
        if (closed_) {
            r->deliver(std::nullopt);
            return;
        }
        if (senders_.empty()) {
            receivers_.push_back(std::move(r));
            return;
        }
        auto s = std::move(senders_.front());
        senders_.pop_front();
        r->deliver(std::move(s.value));
        s.done(true);
    }

  private:
    struct Plain final : detail::Receiver<T> {
        explicit Plain(Completion<std::optional<T>> c) : completion(std::move(c)) {}
        bool done() const override { return !completion; }
        void deliver(std::optional<T> v) override { completion(std::move(v)); }
        Completion<std::optional<T>> completion;
    };
    struct PendingSend {
        T value;
        Completion<bool> done;
    };

    void start_send(T v, Completion<bool> done) {
        if (closed_) {
            done(false);
            return;
        }
        while (!receivers_.empty()) {
            auto r = std::move(receivers_.front());
            receivers_.pop_front();
            if (r->done()) continue;  // a select() already served elsewhere
            r->deliver(std::move(v));
            done(true);
            return;
        }
        senders_.push_back(PendingSend{std::move(v), std::move(done)});
    }

    std::deque<std::shared_ptr<detail::Receiver<T>>> receivers_;
    std::deque<PendingSend> senders_;
    bool closed_ = false;
};

namespace detail {

template <class... Ts>
struct SelectState {
    using Result = std::variant<std::optional<Ts>...>;
    Completion<Result> completion;
    bool finished = false;
};

template <std::size_t I, class T, class... Ts>
struct SelectReceiver final : Receiver<T> {
    explicit SelectReceiver(std::shared_ptr<SelectState<Ts...>> s) : state(std::move(s)) {}
    bool done() const override { return state->finished; }
    void deliver(std::optional<T> v) override {
        state->finished = true;
        state->completion(typename SelectState<Ts...>::Result(std::in_place_index<I>, std::move(v)));
    }
    std::shared_ptr<SelectState<Ts...>> state;
};

template <class... Ts, std::size_t... I>
void register_select(std::shared_ptr<SelectState<Ts...>> state, std::tuple<Channel<Ts>&...> chans,
                     std::index_sequence<I...>) {
    // Stop at the first channel that delivers at once: registering on the
    // rest would be harmless (they skip finished receivers) but wasteful.
    (void)((state->finished
                ? true
                : (std::get<I>(chans).add_receiver(std::make_shared<SelectReceiver<I, Ts, Ts...>>(state)), false)) ||
           ...);
}

}  // namespace detail

// Waits on several channels at once and takes exactly one value from the
// first that has one. Exactly one channel delivers: a value is never taken
// and dropped. The result's index names the channel; nullopt means closed.
template <class... Ts>
Task<std::variant<std::optional<Ts>...>> select(Channel<Ts>&... chans) {
    using Result = std::variant<std::optional<Ts>...>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [&chans...](auto handler) {
            auto state = std::make_shared<detail::SelectState<Ts...>>();
            state->completion = Completion<Result>(std::move(handler));
            detail::register_select<Ts...>(state, std::tuple<Channel<Ts>&...>(chans...),
                                           std::index_sequence_for<Ts...>{});
        },
        asio::use_awaitable);
}

// An async mutex for tasks on one executor: one holder at a time, waiters
// served in order.
class Mutex {
  public:
    Task<void> lock();
    void unlock();

  private:
    bool locked_ = false;
    std::deque<Completion<>> waiters_;
};

}  // namespace quorvel::rt
