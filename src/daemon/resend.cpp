#include "daemon/resend.hpp"

#include <algorithm>
#include <random>
#include <utility>

namespace quorvel::daemon {

ResendPolicy::ResendPolicy(ResendSettings settings, std::function<double()> random)
    : settings_(settings), random_(std::move(random)), backoff_(settings.first_backoff) {
    if (!random_) {
        random_ = [engine = std::minstd_rand{std::random_device{}()}]() mutable {
            return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
        };
    }
}

bool ResendPolicy::collectorUp() const {
    return state_ == State::live || state_ == State::draining || (state_ == State::stopping && up_when_stopped_);
}

bool ResendPolicy::sendFresh(std::size_t ready) {
    if (state_ == State::probing) {
        // The spool's oldest is the probe when there is one.
        if (probe_out_ || ready > 0) return false;
        probe_out_ = true;
        ++fresh_;
        return true;
    }
    if (!collectorUp() || fresh_ >= settings_.fresh_in_flight) return false;
    ++fresh_;
    return true;
}

std::size_t ResendPolicy::resends(std::size_t ready) const {
    switch (state_) {
        case State::draining:
            return std::min(ready, settings_.resends_in_flight - std::min(resent_, settings_.resends_in_flight));
        case State::probing:
            return probe_out_ ? 0 : std::min<std::size_t>(ready, 1);
        default:
            return 0;
    }
}

void ResendPolicy::resendStarted() {
    ++resent_;
    if (state_ == State::probing) probe_out_ = true;
}

ResendPolicy::Change ResendPolicy::ended(Kind kind, Verdict verdict, Clock::time_point now,
                                         std::optional<Clock::duration> retry_after) {
    (kind == Kind::fresh ? fresh_ : resent_) -= 1;
    if (verdict != Verdict::retry) {
        // The collector answered: it is back, whatever it thought of this one.
        backoff_ = settings_.first_backoff;
        if (state_ == State::stopping) {
            up_when_stopped_ = true;
            return Change::none;
        }
        if (state_ == State::backing_off || state_ == State::probing) {
            state_ = State::draining;
            probe_out_ = false;
            return Change::recovered;
        }
        return Change::none;
    }
    switch (state_) {
        case State::stopping:
            up_when_stopped_ = false;
            return Change::none;
        case State::backing_off:
            // One sent before the back-off began: a longer Retry-After
            // still counts.
            if (retry_after)
                until_ =
                    std::max(until_, now + std::clamp(*retry_after, settings_.first_backoff, settings_.last_backoff));
            return Change::none;
        case State::probing:
            probe_out_ = false;
            state_ = State::backing_off;
            until_ = now + nextWait(retry_after);
            return Change::none;
        case State::live:
        case State::draining:
            state_ = State::backing_off;
            until_ = now + nextWait(retry_after);
            return Change::failing;
    }
    return Change::none;
}

ResendPolicy::Clock::duration ResendPolicy::nextWait(std::optional<Clock::duration> retry_after) {
    Clock::duration wait;
    if (retry_after) {
        wait = std::clamp(*retry_after, settings_.first_backoff, settings_.last_backoff);
    } else {
        const double factor = 1.0 + settings_.jitter * (2.0 * random_() - 1.0);
        wait = std::chrono::duration_cast<Clock::duration>(backoff_ * factor);
    }
    backoff_ = std::min(backoff_ * 2, settings_.last_backoff);
    return wait;
}

void ResendPolicy::backlog() {
    if (state_ == State::live) state_ = State::draining;
}

bool ResendPolicy::drained(std::size_t ready) {
    if (state_ != State::draining || ready > 0 || resent_ > 0) return false;
    state_ = State::live;
    return true;
}

std::optional<ResendPolicy::Clock::time_point> ResendPolicy::wake() const {
    if (state_ != State::backing_off) return std::nullopt;
    return until_;
}

void ResendPolicy::woke(Clock::time_point now) {
    if (state_ == State::backing_off && now >= until_) state_ = State::probing;
}

void ResendPolicy::stop() {
    if (state_ == State::stopping) return;
    up_when_stopped_ = collectorUp();
    state_ = State::stopping;
}

}  // namespace quorvel::daemon
