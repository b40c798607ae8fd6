#include "lib/runtime/runtime.hpp"

#include "lib/runtime/asio_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace rt = quorvel::rt;
using namespace std::chrono_literals;

namespace {

// run returns only when the loop has no work left, so tasks spawned on the same io beforehand get
// their turns here too.
void run(asio::io_context& io, rt::Task<void> t) {
    rt::spawn(io.get_executor(), std::move(t));
    io.run();
}

TEST(Channel, SendWaitsForReceiverAndDeliversInOrder) {
    asio::io_context io;
    rt::Channel<std::string> ch;
    std::vector<std::string> log;
    rt::spawn(io.get_executor(), rt::task_of([&]() -> rt::Task<void> {
                  for (auto s : {"a", "b", "c"}) {
                      bool ok = co_await ch.send(s);
                      log.push_back(std::string("sent ") + s + (ok ? "" : " failed"));
                  }
              }));
    run(io, rt::task_of([&]() -> rt::Task<void> {
            // Gives the sender time to reach its first send, so the empty log proves that it is
            // blocked and not merely late.
            co_await rt::sleep(10ms);
            EXPECT_TRUE(log.empty()) << "an unbuffered send completed before anyone received";
            for (int i = 0; i < 3; ++i) {
                auto v = co_await ch.receive();
                log.push_back("got " + v.value());
            }
        }));
    // Each "got" comes before its "sent": the receiver goes on first, and the sender resumes only
    // after its value was taken.
    EXPECT_EQ(log, (std::vector<std::string>{"got a", "sent a", "got b", "sent b", "got c", "sent c"}));
}

TEST(Channel, CloseWakesReceiversAndFailsSenders) {
    asio::io_context io;
    rt::Channel<int> ch;
    // Both variables start with the opposite of the expected result, so a task that never ran
    // cannot pass unnoticed.
    std::optional<int> got = 1;
    bool sent = true;
    rt::spawn(io.get_executor(), rt::task_of([&]() -> rt::Task<void> { got = co_await ch.receive(); }));
    run(io, rt::task_of([&]() -> rt::Task<void> {
            // The receiver must already be waiting when the channel closes; otherwise the test
            // would not show that close wakes it.
            co_await rt::sleep(1ms);
            ch.close();
            sent = co_await ch.send(5);
        }));
    EXPECT_FALSE(got.has_value());
    EXPECT_FALSE(sent);
}

TEST(Select, TakesExactlyOneValueWhenBothAreReady) {
    asio::io_context io;
    rt::Channel<std::string> a, b;
    std::vector<std::string> received;
    int sends_done = 0;
    // ch is captured by value because the loop variable is gone by the time the tasks run.
    for (auto* ch : {&a, &b})
        rt::spawn(io.get_executor(), rt::task_of([&, ch]() -> rt::Task<void> {
                      for (int i = 0; i < 50; ++i) {
                          co_await ch->send((ch == &a ? "a" : "b") + std::to_string(i));
                          ++sends_done;
                      }
                  }));
    run(io, rt::task_of([&]() -> rt::Task<void> {
            co_await rt::sleep(1ms);  // both senders are now waiting
            for (int i = 0; i < 100; ++i) {
                // Both channels have a value ready, and the one not chosen must stay with its
                // sender. If select took both, a value would be lost and fewer than 100 would
                // arrive.
                auto r = co_await rt::select(a, b);
                received.push_back(r.index() == 0 ? *std::get<0>(r) : *std::get<1>(r));
            }
        }));
    EXPECT_EQ(received.size(), 100u);
    EXPECT_EQ(sends_done, 100);
    // unique compares neighbours only, hence the sort; it returns end when no value was received
    // twice.
    std::sort(received.begin(), received.end());
    EXPECT_EQ(std::unique(received.begin(), received.end()), received.end());
}

TEST(Select, MixedTypesAndLateSender) {
    asio::io_context io;
    rt::Channel<int> nums;
    rt::Channel<std::string> texts;
    std::variant<std::optional<int>, std::optional<std::string>> r;
    rt::spawn(io.get_executor(), rt::task_of([&]() -> rt::Task<void> {
                  co_await rt::sleep(5ms);
                  co_await texts.send("late");
                  co_await nums.send(7);  // nobody selects twice: stays pending until close
              }));
    run(io, rt::task_of([&]() -> rt::Task<void> {
            r = co_await rt::select(nums, texts);
            // Leaves time for the send of 7 to start waiting before the close. The select that is
            // already finished must not take it, so r still holds "late".
            co_await rt::sleep(5ms);
            nums.close();
        }));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(*std::get<1>(r), "late");
}

TEST(Spawn, CountsLiveTasks) {
    asio::io_context io;
    std::size_t before = rt::live_tasks();
    std::size_t during = 0;
    for (int i = 0; i < 5; ++i) rt::spawn(io.get_executor(), rt::sleep(20ms));
    rt::spawn(io.get_executor(), rt::task_of([&]() -> rt::Task<void> {
                  co_await rt::sleep(5ms);
                  // Read at 5 ms, while the five sleepers of 20 ms are still alive; the measuring
                  // task counts as the sixth.
                  during = rt::live_tasks();
              }));
    io.run();
    EXPECT_EQ(during, before + 6);
    EXPECT_EQ(rt::live_tasks(), before);
}

TEST(Mutex, OneHolderAtATimeInOrder) {
    asio::io_context io;
    rt::Mutex m;
    std::vector<int> order;
    int holders = 0;
    for (int i = 0; i < 4; ++i)
        rt::spawn(io.get_executor(), rt::task_of([&, i]() -> rt::Task<void> {
                      co_await m.lock();
                      // The lock is held across a sleep, so a second holder would enter meanwhile
                      // and raise the count to 2.
                      EXPECT_EQ(++holders, 1);
                      order.push_back(i);
                      co_await rt::sleep(2ms);
                      --holders;
                      m.unlock();
                  }));
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

double millis(std::chrono::microseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Turns `every` apart, `per_turn` arrivals each, for `span`; the rest the
// pacer asks for after the last.
std::chrono::microseconds paceSteadily(rt::Pacer& p, rt::Pacer::Clock::time_point& at, std::size_t& count,
                                       std::chrono::microseconds every, std::size_t per_turn,
                                       std::chrono::microseconds span) {
    // at and count belong to the caller, so consecutive calls continue one timeline. No real time
    // passes: a span of 20 ms with turns 5 ms apart is simply four calls of rest.
    std::chrono::microseconds rest{};
    for (auto t = 0us; t < span; t += every) {
        at += every;
        count += per_turn;
        rest = p.rest(at, count);
    }
    return rest;
}

TEST(Pacer, RestsSoThatABatchGathersWithinBounds) {
    const rt::Pacer::Settings settings{.shortest = 5ms, .longest = 20ms, .batch = 32, .smoothing = 100ms};
    struct Case {
        const char* what;
        std::chrono::microseconds every;
        std::size_t per_turn;
        std::chrono::microseconds want;
    };
    // The wanted rest is the time in which 32 arrive, kept between 5 and 20 ms. At 1,000 a second
    // that is 32 ms, cut to 20; at 3,200 it is 10 ms; at 20,000 it is 1.6 ms, raised to 5.
    const Case cases[] = {
        {"nothing arrives", 20ms, 0, 20ms},
        {"1,000 a second: the longest rest", 20ms, 20, 20ms},
        {"3,200 a second: 32 gather in 10 ms", 10ms, 32, 10ms},
        {"20,000 a second: the shortest rest", 5ms, 100, 5ms},
    };
    for (const auto& c : cases) {
        rt::Pacer p(settings);
        auto at = rt::Pacer::Clock::now();
        std::size_t count = 0;
        EXPECT_EQ(p.rest(at, count), 20ms) << c.what << ": before any history";
        // Two seconds are twenty times the smoothing, so the start has faded and the result can be
        // held to 0.05 ms.
        const auto rest = paceSteadily(p, at, count, c.every, c.per_turn, 2s);
        EXPECT_NEAR(millis(rest), millis(c.want), 0.05) << c.what;
    }
}

TEST(Pacer, ShortensAtOnceForAStormAndLengthensOverItsSmoothing) {
    rt::Pacer p({.shortest = 5ms, .longest = 20ms, .batch = 32, .smoothing = 100ms});
    auto at = rt::Pacer::Clock::now();
    std::size_t count = 0;
    EXPECT_EQ(paceSteadily(p, at, count, 20ms, 20, 1s), 20ms);
    // 20,000 a second from one turn to the next.
    EXPECT_EQ(paceSteadily(p, at, count, 20ms, 400, 20ms), 5ms);
    // Sixty more turns at the same rate, now 5 ms apart, must leave the rest at its shortest.
    EXPECT_EQ(paceSteadily(p, at, count, 5ms, 100, 300ms), 5ms);
    // A quiet moment in the storm does not lengthen the rests at once...
    EXPECT_LT(paceSteadily(p, at, count, 5ms, 0, 10ms), 6ms);
    // ...a quiet second does: the first turn after it rests longest.
    at += 1s;
    // A single arrival in a whole second is far too slow to gather 32, so the upper bound applies.
    EXPECT_EQ(p.rest(at, count + 1), 20ms);
}

// What a turn's handlers leave for its end runs once all of them ran (those
// they posted too), in the order given, before the next turn; outside a
// turn it is simply posted.
TEST(Turn, WorkForTheEndRunsAfterEveryHandlerOfTheTurn) {
    asio::io_context io;
    std::vector<std::string> order;
    asio::post(io, [&] {
        order.push_back("first");
        rt::at_turn_end(io, [&] {
            order.push_back("end 1");
            // Asked for at the end: still this turn's.
            rt::at_turn_end(io, [&] { order.push_back("end 3"); });
        });
        asio::post(io, [&] { order.push_back("posted by first"); });
    });
    asio::post(io, [&] {
        order.push_back("second");
        rt::at_turn_end(io, [&] { order.push_back("end 2"); });
    });
    std::chrono::steady_clock::time_point began;
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(rt::run_turn(io, began));
    EXPECT_GE(began, before);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted by first", "end 1", "end 2", "end 3"}));
    EXPECT_FALSE(rt::run_turn(io, began)) << "out of work";

    io.restart();
    order.clear();
    asio::post(io, [&] {
        rt::at_turn_end(io, [&] { order.push_back("posted"); });
        order.push_back("handler");
    });
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"handler", "posted"}));
}

// Every file chooses asio's allocator alike, whatever it includes first:
// what one file allocates, another frees (a coroutine frame made where it
// is spawned and freed where it ends), and under AddressSanitizer a block
// given by aligned_alloc and taken back by delete, or by new and taken back
// by free, stops the test.
TEST(AsioMemory, EveryFileAllocatesAndFreesAlike) {
    namespace t = quorvel::test;
    EXPECT_EQ(t::asio_first::aligned_alloc_chosen(), t::std_first::aligned_alloc_chosen());
    t::std_first::release(t::asio_first::allocate(100));
    t::asio_first::release(t::std_first::allocate(100));
}

}  // namespace
