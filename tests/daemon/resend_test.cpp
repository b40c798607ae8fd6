/*
 * Drives ResendPolicy, which decides when fresh events may be sent, how many spooled ones to
 * resend and how long to back off, without any network or real clock. Each table case is a list of
 * inputs with made-up times, and after each one the state is compared, along with the answer or
 * change that input gives. The caller has duties the tests follow too: it reports a backlog, each
 * resend it starts and the end of each delivery, since the policy counts what is in flight from
 * these. The random source is passed in, so back-off times are exact.
 */
#include "daemon/resend.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quorvel::daemon;

namespace {

using Clock = ResendPolicy::Clock;
using State = ResendPolicy::State;
using Verdict = ResendPolicy::Verdict;
using Kind = ResendPolicy::Kind;
using Change = ResendPolicy::Change;
using std::chrono::milliseconds;

// One input at `at` ms, and what the policy then says.
struct Step {
    int at;
    enum { fresh, resend, end_fresh, end_resend, wake, drained, stop } what;
    // For fresh: whether it goes now. For resend: how many to start (all
    // are). For an end: the verdict (and a Retry-After in ms, or -1).
    Verdict verdict = Verdict::delivered;
    // In ms and relative to the end of the delivery, unlike wake_at, which counts from the start
    // of the case.
    int retry_after = -1;
    // What the policy says after the step.
    State state = State::live;
    int expect = 0;  // fresh: 1 sent, 0 kept; resend: how many
    // What ended() returns: set only when the collector goes from working to failing or back, so a
    // second failure in a row expects none.
    Change change = Change::none;
    int wake_at = -1;  // the back-off's end, ms; -1 for none
};

struct Case {
    const char* name;
    // Stays the same while the steps run, even after resends, so each expected count is worked out
    // from this figure and what is in flight.
    std::size_t ready;  // events waiting in the spool throughout
    std::vector<Step> steps;
};

// These builders fill in only what their kind of step uses; the remaining fields keep values the
// test does not look at.
Step fresh(int at, State s, bool sent) { return {at, Step::fresh, {}, -1, s, sent ? 1 : 0}; }
Step resends(int at, State s, int n) { return {at, Step::resend, {}, -1, s, n}; }
// The state after the end has no default and must be spelled out, while a quiet end with no
// back-off needs nothing more.
Step endFresh(int at, Verdict v, State s, Change c = Change::none, int wake = -1, int retry_after = -1) {
    return {at, Step::end_fresh, v, retry_after, s, 0, c, wake};
}
Step endResend(int at, Verdict v, State s, Change c = Change::none, int wake = -1, int retry_after = -1) {
    return {at, Step::end_resend, v, retry_after, s, 0, c, wake};
}
Step wake(int at, State s) { return {at, Step::wake, {}, -1, s}; }

// Back-off: a failure at 10 ms ends its wait at 1010, and the failed probe at 1020 doubles it to 2
// s, so 3020. Retry-After: 10 + 30000 = 30010, then a straggler gives 20 + 40000 = 40020. The
// next, 30 + 2000 = 2030, is earlier and leaves 40020 standing. The last asks for 600000 at 40030
// but is held to 60 s, giving 100030.
const Case kCases[] = {
    {"a healthy collector: fresh events go, nothing is resent",
     0,
     {fresh(0, State::live, true), endFresh(50, Verdict::delivered, State::live), resends(60, State::live, 0)}},
    {"a failure backs off 1 s, doubling, and the probe after each is the spool's oldest",
     5,
     {fresh(0, State::draining, true), endFresh(10, Verdict::retry, State::backing_off, Change::failing, 1010),
      fresh(20, State::backing_off, false), resends(30, State::backing_off, 0), wake(1010, State::probing),
      resends(1010, State::probing, 1), resends(1011, State::probing, 0), fresh(1012, State::probing, false),
      endResend(1020, Verdict::retry, State::backing_off, Change::none, 3020), wake(3020, State::probing),
      resends(3020, State::probing, 1), endResend(3030, Verdict::delivered, State::draining, Change::recovered),
      // Then the backlog goes 32 at a time, fresh events beside it.
      resends(3031, State::draining, 5), fresh(3032, State::draining, true)}},
    {"a refusal is an answer: the collector is back",
     1,
     {fresh(0, State::draining, true), endFresh(10, Verdict::retry, State::backing_off, Change::failing, 1010),
      wake(1500, State::probing), resends(1500, State::probing, 1),
      endResend(1510, Verdict::refused, State::draining, Change::recovered)}},
    {"Retry-After within the back-off's bounds",
     3,
     {fresh(0, State::draining, true), fresh(0, State::draining, true), fresh(0, State::draining, true),
      endFresh(10, Verdict::retry, State::backing_off, Change::failing, 30010, 30000),
      // A straggler's longer Retry-After moves the end; a shorter does not.
      endFresh(20, Verdict::retry, State::backing_off, Change::none, 40020, 40000),
      endFresh(30, Verdict::retry, State::backing_off, Change::none, 40020, 2000), wake(40020, State::probing),
      resends(40020, State::probing, 1),
      endResend(40030, Verdict::retry, State::backing_off, Change::none, 100030, 600000)}},
    {"a wake before its time changes nothing",
     1,
     {fresh(0, State::draining, true), endFresh(10, Verdict::retry, State::backing_off, Change::failing, 1010),
      wake(900, State::backing_off)}},
    {"with an empty spool the probe is a fresh event, one at a time",
     0,
     {fresh(0, State::live, true), endFresh(10, Verdict::retry, State::backing_off, Change::failing, 1010),
      wake(1010, State::probing), fresh(1100, State::probing, true), fresh(1101, State::probing, false),
      endFresh(1110, Verdict::delivered, State::draining, Change::recovered), fresh(1120, State::draining, true)}},
    {"a stop starts no resend; fresh events go while the collector takes them",
     4,
     {fresh(0, State::draining, true),
      resends(1, State::draining, 4),
      {2, Step::stop, {}, -1, State::stopping},
      resends(3, State::stopping, 0),
      fresh(4, State::stopping, true),
      endResend(5, Verdict::retry, State::stopping),
      fresh(6, State::stopping, false),
      endResend(7, Verdict::delivered, State::stopping),
      fresh(8, State::stopping, true)}},
    {"a stop while backing off keeps fresh events in the spool",
     1,
     {fresh(0, State::draining, true),
      endFresh(10, Verdict::retry, State::backing_off, Change::failing, 1010),
      {20, Step::stop, {}, -1, State::stopping},
      fresh(30, State::stopping, false),
      resends(40, State::stopping, 0)}},
};

TEST(ResendPolicy, StepsFollowVerdictsAndTime) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ResendPolicy policy({}, [] { return 0.5; });  // no jitter
        // Tells the policy that the spool already holds events, which is why cases with ready
        // above 0 begin in draining and the others in live.
        if (c.ready > 0) policy.backlog();
        const Clock::time_point t0{};
        for (const Step& s : c.steps) {
            SCOPED_TRACE("at " + std::to_string(s.at) + " ms");
            const auto now = t0 + milliseconds(s.at);
            // Zero would be a real Retry-After, so only a negative value stands for a missing
            // header.
            const std::optional<Clock::duration> ra =
                s.retry_after >= 0 ? std::optional<Clock::duration>(milliseconds(s.retry_after)) : std::nullopt;
            switch (s.what) {
                case Step::fresh:
                    EXPECT_EQ(policy.sendFresh(c.ready), s.expect == 1);
                    break;
                case Step::resend: {
                    const std::size_t n = policy.resends(c.ready);
                    EXPECT_EQ(n, static_cast<std::size_t>(s.expect));
                    // resends() only answers how many may start; the policy counts them as in
                    // flight once each is reported here. Without this, the probing step that
                    // expects 0 straight after a probe would get 1 again.
                    for (std::size_t i = 0; i < n; ++i) policy.resendStarted();
                    break;
                }
                case Step::end_fresh:
                    EXPECT_EQ(policy.ended(Kind::fresh, s.verdict, now, ra), s.change);
                    break;
                case Step::end_resend:
                    EXPECT_EQ(policy.ended(Kind::resend, s.verdict, now, ra), s.change);
                    break;
                case Step::wake:
                    policy.woke(now);
                    break;
                case Step::drained:
                    policy.drained(c.ready);
                    break;
                case Step::stop:
                    policy.stop();
                    break;
            }
            EXPECT_EQ(policy.state(), s.state);
            // The wake time is compared only after the end of a delivery, the step that can set or
            // move it. Other steps leave wake_at at its default, so checking it there would fail
            // during a back-off.
            if (s.what == Step::end_fresh || s.what == Step::end_resend) {
                const auto w = policy.wake();
                EXPECT_EQ(w ? std::optional<long>((*w - t0) / milliseconds(1)) : std::nullopt,
                          s.wake_at >= 0 ? std::optional<long>(s.wake_at) : std::nullopt);
            }
        }
    }
}

TEST(ResendPolicy, BoundsWhatIsInFlight) {
    ResendSettings s;
    // Small limits that differ, so a mix-up between the fresh and the resend count would show.
    s.fresh_in_flight = 2;
    s.resends_in_flight = 3;
    ResendPolicy policy(s, [] { return 0.5; });
    EXPECT_TRUE(policy.sendFresh(0));
    EXPECT_TRUE(policy.sendFresh(0));
    EXPECT_FALSE(policy.sendFresh(0)) << "the client's hands are full: it waits in the spool";
    policy.backlog();
    EXPECT_EQ(policy.resends(10), 3u);
    policy.resendStarted();
    policy.resendStarted();
    // Two of the three allowed resends were reported as started, so 3 - 2 = 1 is left, however
    // many wait in the spool.
    EXPECT_EQ(policy.resends(10), 1u);
    const Clock::time_point t0{};
    // The end of a fresh delivery frees its place, so the next fresh event goes although the
    // backlog is still there.
    policy.ended(Kind::fresh, Verdict::delivered, t0);
    EXPECT_TRUE(policy.sendFresh(10));
    EXPECT_FALSE(policy.drained(0)) << "resends still in flight";
    policy.ended(Kind::resend, Verdict::delivered, t0);
    policy.ended(Kind::resend, Verdict::delivered, t0);
    EXPECT_FALSE(policy.drained(1)) << "one still waits in the spool";
    // Draining gives way to live only when no resend is in flight and the spool is empty; the two
    // refusals above each break one of these conditions.
    EXPECT_TRUE(policy.drained(0));
    EXPECT_EQ(policy.state(), State::live);
}

TEST(ResendPolicy, JitterSpreadsTheBackOff) {
    const Clock::time_point t0{};
    // The random value spreads the 1 s back-off by a fifth either way: 1000 * (0.8 + 0.4 * r). So
    // 0 gives 800, 0.5 gives 1000, and 0.999 gives 1199.6, which the division below cuts to 1199.
    for (const auto& [r, expected] : std::vector<std::pair<double, long>>{{0.0, 800}, {0.5, 1000}, {0.999, 1199}}) {
        ResendPolicy policy({}, [r = r] { return r; });
        policy.sendFresh(0);
        policy.ended(Kind::fresh, Verdict::retry, t0);
        EXPECT_EQ((*policy.wake() - t0) / milliseconds(1), expected) << r;
    }
}

}  // namespace
