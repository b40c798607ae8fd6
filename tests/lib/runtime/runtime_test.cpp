#include "lib/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace rt = quorvel::rt;
using namespace std::chrono_literals;

namespace {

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
            co_await rt::sleep(10ms);
            EXPECT_TRUE(log.empty()) << "an unbuffered send completed before anyone received";
            for (int i = 0; i < 3; ++i) {
                auto v = co_await ch.receive();
                log.push_back("got " + v.value());
            }
        }));
    EXPECT_EQ(log, (std::vector<std::string>{"got a", "sent a", "got b", "sent b", "got c", "sent c"}));
}

TEST(Channel, CloseWakesReceiversAndFailsSenders) {
    asio::io_context io;
    rt::Channel<int> ch;
    std::optional<int> got = 1;
    bool sent = true;
    rt::spawn(io.get_executor(), rt::task_of([&]() -> rt::Task<void> { got = co_await ch.receive(); }));
    run(io, rt::task_of([&]() -> rt::Task<void> {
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
                auto r = co_await rt::select(a, b);
                received.push_back(r.index() == 0 ? *std::get<0>(r) : *std::get<1>(r));
            }
        }));
    EXPECT_EQ(received.size(), 100u);
    EXPECT_EQ(sends_done, 100);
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
                      EXPECT_EQ(++holders, 1);
                      order.push_back(i);
                      co_await rt::sleep(2ms);
                      --holders;
                      m.unlock();
                  }));
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
