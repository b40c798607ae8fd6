#include "daemon/event_service.hpp"

#include "daemon/build_settings.hpp"
#include "daemon/startup.hpp"
#include "lib/log/log.hpp"
#include "lib/runtime/runtime.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <unordered_set>
#include <utility>

namespace quorvel::daemon {

http::Client& httpClient() {
    static http::Client client(loop().get_executor(), [] {
        http::Settings s;
        s.ca_file = build::kCaFile;
        s.user_agent = "quorvel/" + version;
        return s;
    }());
    return client;
}

std::optional<std::string> DeliveryLosses::failed(Clock::time_point now, std::string reason, std::size_t count) {
    lost_ += count;
    unwritten_ += count;
    reason_ = std::move(reason);
    if (last_line_ && now < *last_line_ + kInterval) return std::nullopt;
    return failingLine(now);
}

std::optional<std::string> DeliveryLosses::succeeded() {
    if (!outage_) return std::nullopt;
    std::string line = "Collector deliveries recovered after " + std::to_string(lost_) + " lost";
    outage_ = false;
    lost_ = 0;
    unwritten_ = 0;
    return line;
}

std::optional<DeliveryLosses::Clock::time_point> DeliveryLosses::due() const {
    if (unwritten_ == 0 || !last_line_) return std::nullopt;
    return *last_line_ + kInterval;
}

std::optional<std::string> DeliveryLosses::lineDue(Clock::time_point now) {
    const auto when = due();
    if (!when || now < *when) return std::nullopt;
    return failingLine(now);
}

std::optional<std::string> DeliveryLosses::outstanding(Clock::time_point now) {
    if (unwritten_ == 0) return std::nullopt;
    return failingLine(now);
}

std::string DeliveryLosses::failingLine(Clock::time_point now) {
    std::string line =
        "Collector deliveries failing: " + std::to_string(unwritten_) + " " + counted_ + " (last: " + reason_ + ")";
    unwritten_ = 0;
    last_line_ = now;
    outage_ = true;
    return line;
}

namespace {

using namespace std::chrono_literals;

// Memory the deliveries not yet finished may hold (their bodies, addresses
// and bookkeeping), waiting in order or in the HTTP client. Past it events
// are dropped (and counted in the log) rather than growing without bound.
// About 22,000 events of 1 KiB: a burst of that size waits rather than
// being lost.
constexpr std::size_t kMaxQueuedBytes = 24u << 20;
// A burst of drops is over, and its count written, once the backlog is down
// to this: a backlog hovering at the bound would otherwise end and start a
// burst, and write a line, every few events.
constexpr std::size_t kBurstOverAt = kMaxQueuedBytes / 2;
// Memory the events in their 300 ms wait may hold: about 16,000 events of
// 1 KiB, 53,000 a second through the wait, above what the collector side
// sustains. Past it, under an overload, events are dropped and counted (with
// a spool they wait there, as their ids alone), so that the daemon's memory
// stays flat however fast the PBX writes. Without a spool the waits may also
// take what the deliveries leave of kMaxQueuedBytes: a burst that comes while
// the collector keeps up (20,000 events written in 70 ms) waits whole and is
// delivered, as it was before the waits had a bound, and the two together
// never hold more than they could before.
constexpr std::size_t kMaxWaitingBytes = 16u << 20;
// A waiting delivery's slot and allocations besides the body and the
// address. Those handed to the client cost a transfer record more, but
// there are never more than kHandedOver of them.
constexpr std::size_t kBookkeeping = 128;
// Deliveries in the HTTP client's hands at once: more than it carries at a
// time, so that the next is always ready there, and few enough that the
// rest wait here as little more than their bodies.
constexpr std::size_t kHandedOver = 256;
// The collector takes Event records as JSON; nothing else is sent with them.
constexpr const char* kContentType = "Content-Type: application/json";

// Resending the spool's backlog. At most this many resends are in the HTTP
// client's hands at once: far fewer than it carries at a time (64 HTTP/1.1
// connections, or 100 streams on each HTTP/2 connection), so a live event
// never queues behind the backlog there, and enough that the backlog goes
// at the collector's pace (one batch a turn of the loop, whose turns
// shorten as resends add to the load).
constexpr std::size_t kBacklogInFlight = 32;
// Records read from the spool at a time for resending.
constexpr std::size_t kBacklogBatch = 64;
// Appends and removals that a turn stores without waiting for its end.
constexpr std::size_t kChangesPerCommit = 256;
// While the collector fails, resends wait this long, doubling up to the
// last, each time with a fifth either way of jitter, so that many daemons
// do not come back to a collector in step.
constexpr auto kFirstBackoff = std::chrono::milliseconds(1s);
constexpr auto kLastBackoff = std::chrono::milliseconds(60s);
// While resends back off, a live event tries the collector at most this
// often (one at a time); the others go to the spool.
constexpr auto kLiveProbePeriod = std::chrono::milliseconds(100);
// Everything stored in the spool is made durable (one flush) this often.
constexpr auto kSyncPeriod = 1s;

// What an answer means for a spooled event: taken, to be sent again later,
// or refused for good (the collector would answer the same again).
enum class Verdict { delivered, retry, refused };

Verdict judge(const http::Response& answer) {
    if (!answer.ok()) return Verdict::retry;
    if (answer.status >= 200 && answer.status <= 299) return Verdict::delivered;
    if (answer.status == 408 || answer.status == 429 || answer.status >= 500) return Verdict::retry;
    return Verdict::refused;
}

std::string reasonOf(const http::Response& answer) {
    return answer.ok() ? "HTTP " + std::to_string(answer.status) : answer.error;
}

const std::string& eventUrl() {
    // The configuration is read at start-up, before the first event: the
    // address is the same for every event, and built once.
    static const std::string url = getOrgEventUrl(config.Organization);
    return url;
}

// A line that may come often, written at most once a minute: the first at
// once, the counts after it when their minute is up.
class MinuteLine {
  public:
    using Clock = std::chrono::steady_clock;

    // `n` more to tell; true when the line is to be written now.
    bool add(Clock::time_point now, std::size_t n) {
        pending_ += n;
        return due(now);
    }
    bool due(Clock::time_point now) const {
        return pending_ > 0 && (!last_ || now >= *last_ + DeliveryLosses::kInterval);
    }
    // The count to write, which the line then told.
    std::size_t take(Clock::time_point now) {
        last_ = now;
        return std::exchange(pending_, 0);
    }
    std::size_t pending() const { return pending_; }

  private:
    std::size_t pending_ = 0;
    std::optional<Clock::time_point> last_;
};

// Deliveries wait here in order, each as little more than its body, and go
// to the HTTP client a bounded number at a time: the client keeps its own
// bounded number of transfers in flight and the rest of what it was handed
// ready behind them, so it never waits for this side, while a waiting
// delivery costs no transfer record. Only the memory held by unfinished
// deliveries is bounded; past it events are dropped and counted. Each
// outcome goes to the log's account of lost deliveries.
//
// With a spool, every kept event is stored as it is read and leaves the
// spool once the collector took it (2xx) or refused it for good (a 4xx
// other than 408 and 429). An event whose delivery fails otherwise stays
// there, and so does every event that falls due while the collector fails
// or while the client's hands are full: the spool, not memory, holds the
// backlog. The backlog is resent oldest first, behind live events, at most
// kBacklogInFlight at a time, after a back-off while the collector fails.
// Runs on the event loop; no lock.
class Poster {
  public:
    // ---- the spool's life

    std::optional<std::string> open(const spool::Settings& settings) {
        std::string error;
        spool_ = spool::Spool::open(settings, error);
        if (!spool_) return error;
        reportDamage();
        backlog_ = spool_->count() > 0;
        tell_drain_ = backlog_;
        // Resending starts once the loop runs (the HTTP client lives there).
        asio::post(loop(), [this] { refill(); });
        syncEverySecond();
        return std::nullopt;
    }

    bool spooling() const { return spool_ != nullptr; }

    spool::Id keep(const Event& event) {
        if (!spool_) return 0;
        const spool::Id id = spool_->append(event.json());
        if (turn_appends_++ == 0) turn_first_ = id;
        if (unreleased_++ == 0) first_unreleased_ = id;
        commitThisTurn();
        return id;
    }

    std::size_t close() {
        if (!spool_) return 0;
        if (auto err = spool_->commit()) writeFailed(*err);
        if (auto err = spool_->sync()) writeFailed(*err);
        const std::size_t kept = spool_->count();
        spool_.reset();
        return kept;
    }

    // ---- deliveries

    // Releases a spooled event whose body stayed only in the spool.
    void divert(spool::Id id) {
        released(id);
        if (!spool_ || unstored(id)) {
            // Its turn's commit failed: it is nowhere, and counted so.
            drop();
            return;
        }
        backlog_ = true;
        refill();
    }

    void post(std::string body, spool::Id id) {
        if (id != 0) {
            released(id);
            if (spool_ && !unstored(id)) {
                postSpooled(std::move(body), id);
                return;
            }
        }
        postInMemory(std::move(body));
    }

    bool admitWait(std::size_t bytes) {
        const std::size_t bound = kMaxWaitingBytes + (spool_ ? 0 : kMaxQueuedBytes - held_);
        if (delay_held_ + bytes > bound) return false;
        delay_held_ += bytes;
        return true;
    }
    void endWait(std::size_t bytes) { delay_held_ -= bytes; }

    void drop() {
        // Report drops once per burst, not once per event.
        if (dropped_++ == 0) log::line("Collector queue full: dropping events", log::Priority::warning);
    }

    std::size_t pending() const { return waiting_.size() + handed_ + live_handed_; }
    std::size_t succeeded() const { return succeeded_; }
    std::size_t resendsStarted() const { return resends_started_; }

    void stopResending() {
        stopped_ = true;
        batch_.clear();
    }

    void writeOutstanding() {
        const auto now = Clock::now();
        report(losses_.outstanding(now));
        report(kept_.outstanding(now));
        if (dropped_ > 0) writeDropped();
        flushMinuteLines(now, true);
    }

  private:
    using Clock = DeliveryLosses::Clock;

    struct Delivery {
        std::string body;
        std::size_t cost;
    };

    // ---- without a spool (or for events it could not store)

    void postInMemory(std::string body) {
        const std::size_t cost = body.size() + eventUrl().size() + kBookkeeping;
        if (held_ + cost > kMaxQueuedBytes) {
            drop();
            return;
        }
        held_ += cost;
        waiting_.push_back({std::move(body), cost});
        handOver();
    }

    void handOver() {
        while (handed_ < kHandedOver && !waiting_.empty()) {
            Delivery d = std::move(waiting_.front());
            waiting_.pop_front();
            ++handed_;
            httpClient().start(request(std::move(d.body)),
                               [this, cost = d.cost](http::Response answer) { finished(cost, answer); });
        }
    }

    void finished(std::size_t cost, const http::Response& answer) {
        held_ -= cost;
        --handed_;
        handOver();
        if (dropped_ > 0 && held_ <= kBurstOverAt && delay_held_ <= kMaxWaitingBytes / 2) writeDropped();
        if (answer.ok() && answer.status >= 200 && answer.status <= 299) {
            ++succeeded_;
            report(losses_.succeeded());
        } else {
            lost(reasonOf(answer));
        }
    }

    // The end of a burst of drops: its count.
    void writeDropped() {
        log::line("Collector queue full: " + std::to_string(dropped_) + " events dropped", log::Priority::warning);
        dropped_ = 0;
    }

    static http::Request request(std::string body) {
        http::Request r;
        r.method = "POST";
        r.url = eventUrl();
        r.headers = {kContentType};
        r.body = std::move(body);
        // The collector's answer is never read.
        r.keep_body = false;
        return r;
    }

    void lost(std::string reason, std::size_t count = 1) {
        report(losses_.failed(Clock::now(), std::move(reason), count));
        watchDue();
    }

    // The failures that no line counted yet are written when their minute
    // is up.
    void watchDue() {
        const auto due = losses_.due();
        if (!due || waiting_for_due_) return;
        waiting_for_due_ = true;
        due_.expires_at(*due);
        due_.async_wait([this](std::error_code ec) {
            waiting_for_due_ = false;
            if (ec) return;
            report(losses_.lineDue(Clock::now()));
            watchDue();
        });
    }

    static void report(const std::optional<std::string>& line) {
        if (line) log::line(*line, log::Priority::warning);
    }

    // ---- with a spool

    void postSpooled(std::string body, spool::Id id) {
        if (backing_off_) {
            const auto now = Clock::now();
            if (live_probe_ != 0 || now < next_live_probe_) {
                // Stays in the spool until the collector answers again.
                report(kept_.failed(now, last_failure_));
                backlog_ = true;
                return;
            }
            // One live event at a time, and one each kLiveProbePeriod at
            // most, tries the collector while resends wait, so that its
            // return is seen at once rather than at the end of a back-off of
            // up to a minute, with the events of that minute behind it.
            live_probe_ = id;
            next_live_probe_ = now + kLiveProbePeriod;
        }
        if (live_handed_ >= kHandedOver) {
            // The client's hands are full: the spool holds it, not memory.
            backlog_ = true;
            return;
        }
        ++live_handed_;
        start(std::move(body), id, true);
    }

    void start(std::string body, spool::Id id, bool live) {
        in_flight_.insert(id);
        httpClient().start(request(std::move(body)),
                           [this, id, live](http::Response answer) { finishedSpooled(id, live, answer); });
    }

    void finishedSpooled(spool::Id id, bool live, const http::Response& answer) {
        in_flight_.erase(id);
        (live ? live_handed_ : backlog_handed_) -= 1;
        if (id == live_probe_) live_probe_ = 0;
        if (!spool_) return;  // stopped meanwhile
        const Verdict verdict = judge(answer);
        // A record read for resending while a delivery of it was under way
        // (live, or a resend from an earlier round) is not sent again once
        // that delivery ended it.
        if (verdict != Verdict::retry) forgetRead(id);
        switch (verdict) {
            case Verdict::delivered:
                remove(id);
                ++succeeded_;
                if (!live) ++resent_;
                collectorAnswered();
                report(losses_.succeeded());
                break;
            case Verdict::refused:
                remove(id);
                lost(reasonOf(answer));
                break;
            case Verdict::retry:
                last_failure_ = reasonOf(answer);
                // A resend that fails was counted when its event first did.
                if (live) report(kept_.failed(Clock::now(), last_failure_));
                backlog_ = true;
                backOff();
                break;
        }
        refill();
    }

    // The collector took a delivery: resending resumes at once, and the
    // outage, if one was told, is over.
    void collectorAnswered() {
        backoff_ = kFirstBackoff;
        probing_ = false;
        if (backing_off_) {
            backing_off_ = false;
            backoff_timer_.cancel();
            cursor_ = 0;  // oldest first again
        }
        if (kept_.outage()) {
            kept_.succeeded();
            tell_drain_ = true;
            log::line("Collector deliveries recovered: " + std::to_string(backlogSize()) + " spooled events to resend",
                      log::Priority::warning);
        }
    }

    // Resends wait, and live events go to the spool, until the back-off is
    // over; then one resend tries the collector before the rest follow.
    void backOff() {
        if (backing_off_ || stopped_) return;
        backing_off_ = true;
        batch_.clear();
        std::uniform_real_distribution<double> jitter(0.8, 1.2);
        const auto wait = std::chrono::duration_cast<Clock::duration>(backoff_ * jitter(random_));
        backoff_ = std::min(backoff_ * 2, kLastBackoff);
        backoff_timer_.expires_after(wait);
        backoff_timer_.async_wait([this](std::error_code ec) {
            if (ec) return;
            backing_off_ = false;
            probing_ = true;
            cursor_ = 0;  // oldest first again
            refill();
        });
    }

    // Hands the backlog's oldest records to the client, up to the bound.
    void refill() {
        if (!spool_ || !backlog_ || backing_off_ || stopped_) return;
        const std::size_t bound = probing_ ? 1 : kBacklogInFlight;
        while (backlog_handed_ < bound) {
            if (batch_.empty()) {
                for (auto& r : spool_->read(cursor_, firstUnreleased(), kBacklogBatch)) batch_.push_back(std::move(r));
                if (batch_.empty()) {
                    if (backlog_handed_ == 0) drained();
                    return;
                }
            }
            spool::Record r = std::move(batch_.front());
            batch_.pop_front();
            cursor_ = r.id;
            // A live delivery, or a resend, of it runs, or one ended it.
            if (in_flight_.count(r.id) != 0 || removing_.count(r.id) != 0) continue;
            ++backlog_handed_;
            ++resends_started_;
            start(std::move(r.bytes), r.id, false);
        }
    }

    // Records found damaged at opening, or when resending read them (a bad
    // checksum), are told once each.
    void reportDamage() {
        const std::uint64_t damaged = spool_->damaged();
        if (damaged == damage_told_) return;
        log::line("Spool: " + std::to_string(damaged - damage_told_) + " damaged records skipped",
                  log::Priority::warning);
        damage_told_ = damaged;
    }

    // A record removed stays in what the spool reads until the turn's
    // commit: resending skips it meanwhile.
    void remove(spool::Id id) {
        spool_->remove(id);
        removing_.insert(id);
        commitThisTurn();
    }

    void forgetRead(spool::Id id) {
        const auto it = std::find_if(batch_.begin(), batch_.end(), [id](const spool::Record& r) { return r.id == id; });
        if (it != batch_.end()) batch_.erase(it);
    }

    void drained() {
        reportDamage();
        backlog_ = false;
        cursor_ = 0;
        // Told for a backlog an outage or an earlier run left, not for the
        // events that wait their turn in the spool while the client's hands
        // are full under a storm.
        if (resent_ > 0 && tell_drain_) log::line("Spool drained: " + std::to_string(resent_) + " events resent");
        tell_drain_ = false;
        resent_ = 0;
    }

    // A spooled event's wait is over. Waits end in the order the records
    // were appended, so the next one's record follows this one's.
    void released(spool::Id id) {
        --unreleased_;
        first_unreleased_ = id + 1;
    }

    // Records not yet released from their wait were all appended after the
    // last released one: resending stops short of them.
    spool::Id firstUnreleased() const {
        return unreleased_ > 0 ? first_unreleased_ : std::numeric_limits<spool::Id>::max();
    }

    // Events in the spool that no live delivery carries.
    std::size_t backlogSize() const {
        const std::size_t stored = spool_->count();
        const std::size_t live = unreleased_ + live_handed_;
        return stored > live ? stored - live : 0;
    }

    // Whether the turn that appended `id` failed to store it: then it is
    // delivered as without a spool. Asked in the order of the ids.
    bool unstored(spool::Id id) {
        while (!unstored_.empty() && unstored_.front().second < id) unstored_.pop_front();
        return !unstored_.empty() && unstored_.front().first <= id;
    }

    // What a turn of the loop appended and removed is stored in one
    // transaction at its end (rt::at_turn_end). A turn's reads and answers
    // come in several rounds of the reactor: at 1,000 events a second one
    // transaction a round was four a turn, and a transaction costs about
    // 20 us beside 6.5 us a record (bench/spool_bench). A turn that
    // gathers kChangesPerCommit changes (a storm's, which can run long) is
    // stored without waiting for its end.
    void commitThisTurn() {
        // A long turn's changes so far are stored at once.
        if (++turn_changes_ == kChangesPerCommit) asio::post(loop(), [this] { commitChanges(); });
        if (commit_posted_) return;
        commit_posted_ = true;
        rt::at_turn_end(loop(), [this] {
            commit_posted_ = false;
            commitChanges();
        });
    }

    void commitChanges() {
        if (turn_changes_ == 0) return;
        turn_changes_ = 0;
        commit();
    }

    void commit() {
        if (!spool_) return;
        if (auto err = spool_->commit()) {
            if (turn_appends_ > 0) unstored_.emplace_back(turn_first_, turn_first_ + spool::Id(turn_appends_) - 1);
            writeFailed(*err);
        } else {
            // Records read for resending before the commit may hold some it
            // removed: they are read again from what is stored now.
            removing_.clear();
            batch_.clear();
            if (const auto dropped = spool_->take_dropped(); dropped > 0) {
                lost("spool full", dropped);
                if (full_.add(Clock::now(), dropped)) writeFull(Clock::now());
            }
        }
        turn_appends_ = 0;
        unsynced_ = true;
    }

    void syncEverySecond() {
        sync_timer_.expires_after(kSyncPeriod);
        sync_timer_.async_wait([this](std::error_code ec) {
            if (ec || !spool_) return;
            if (unsynced_) {
                unsynced_ = false;
                if (auto err = spool_->sync()) writeFailed(*err);
            }
            const auto now = Clock::now();
            report(kept_.lineDue(now));
            flushMinuteLines(now, false);
            syncEverySecond();
        });
    }

    void writeFailed(const std::string& reason) {
        write_error_ = reason;
        if (write_failed_.add(Clock::now(), 1)) writeFailedLine(Clock::now());
    }
    void writeFailedLine(Clock::time_point now) {
        write_failed_.take(now);
        log::line("Spool write failed: " + write_error_, log::Priority::error);
    }
    void writeFull(Clock::time_point now) {
        log::line("Collector spool full: " + std::to_string(full_.take(now)) + " oldest events dropped",
                  log::Priority::warning);
    }
    void flushMinuteLines(Clock::time_point now, bool all) {
        if (all ? full_.pending() > 0 : full_.due(now)) writeFull(now);
        if (all ? write_failed_.pending() > 0 : write_failed_.due(now)) writeFailedLine(now);
    }

    // Without a spool.
    std::deque<Delivery> waiting_;
    std::size_t held_ = 0;
    std::size_t handed_ = 0;
    std::size_t dropped_ = 0;
    DeliveryLosses losses_;
    asio::steady_timer due_{loop()};
    bool waiting_for_due_ = false;
    std::size_t succeeded_ = 0;
    std::size_t delay_held_ = 0;

    // With a spool.
    std::unique_ptr<spool::Spool> spool_;
    DeliveryLosses kept_{"kept in the spool"};
    std::string last_failure_;
    std::size_t live_handed_ = 0;
    std::size_t backlog_handed_ = 0;
    std::unordered_set<spool::Id> in_flight_;
    std::unordered_set<spool::Id> removing_;  // removed, the removal not yet committed
    std::size_t unreleased_ = 0;
    spool::Id first_unreleased_ = 0;
    std::size_t turn_appends_ = 0;
    spool::Id turn_first_ = 0;
    std::deque<std::pair<spool::Id, spool::Id>> unstored_;
    bool commit_posted_ = false;
    std::size_t turn_changes_ = 0;  // appends and removals since the last commit
    bool unsynced_ = false;
    bool backlog_ = false;
    bool tell_drain_ = false;  // the backlog's end is to be told
    bool backing_off_ = false;
    bool probing_ = false;
    bool stopped_ = false;
    std::chrono::milliseconds backoff_ = kFirstBackoff;
    spool::Id live_probe_ = 0;  // the live event trying the collector during a back-off
    Clock::time_point next_live_probe_{};
    spool::Id cursor_ = 0;
    std::deque<spool::Record> batch_;
    std::size_t resent_ = 0;
    std::size_t resends_started_ = 0;
    std::uint64_t damage_told_ = 0;
    MinuteLine full_;
    MinuteLine write_failed_;
    std::string write_error_;
    std::minstd_rand random_{std::random_device{}()};
    asio::steady_timer backoff_timer_{loop()};
    asio::steady_timer sync_timer_{loop()};
};

Poster& poster() {
    // Never destroyed: deliveries may still be under way when the process
    // ends.
    static auto* p = new Poster;
    return *p;
}

}  // namespace

void sendToProducer(Event event, spool::Id id) {
    if (id != 0 && event.Event.empty()) {
        poster().divert(id);
        return;
    }
    poster().post(event.json(), id);
}

bool admitWait(std::size_t bytes) { return poster().admitWait(bytes); }

void endWait(std::size_t bytes) { poster().endWait(bytes); }

void dropEvent() { poster().drop(); }

std::optional<std::string> openSpool(const spool::Settings& settings) { return poster().open(settings); }

spool::Id keepEvent(const Event& event) { return poster().keep(event); }

std::size_t deliveriesPending() { return poster().pending(); }

std::size_t deliveriesSucceeded() { return poster().succeeded(); }

std::size_t resendsStarted() { return poster().resendsStarted(); }

void stopResending() { poster().stopResending(); }

void writeOutstandingLines() { poster().writeOutstanding(); }

std::size_t closeSpool() { return poster().close(); }

bool spooling() { return poster().spooling(); }

}  // namespace quorvel::daemon

namespace quorvel::daemon {

const DeliveryAccount& deliveryAccount() {
    static DeliveryAccount account;
    return account;
}

}  // namespace quorvel::daemon
