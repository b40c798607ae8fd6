#include "daemon/delivery.hpp"

#include "daemon/build_settings.hpp"
#include "daemon/delivery_report.hpp"
#include "daemon/resend.hpp"
#include "daemon/values.hpp"
#include "lib/log/log.hpp"
#include "lib/spool/store.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <memory>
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

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Verdict = ResendPolicy::Verdict;
using Kind = ResendPolicy::Kind;

// Every kept event waits this long before it is posted.
constexpr auto kForwardDelay = 300ms;
// Memory the deliveries not yet finished may hold without a spool (their
// bodies, addresses and bookkeeping), waiting in order or in the HTTP
// client. Past it events are dropped (and counted) rather than growing
// without bound. About 22,000 events of 1 KiB: a burst of that size waits
// rather than being lost.
constexpr std::size_t kMaxQueuedBytes = 24u << 20;
// A burst of drops is over, and its count written, once the backlog is down
// to this: a backlog hovering at the bound would otherwise end and start a
// burst, and write a line, every few events.
constexpr std::size_t kBurstOverAt = kMaxQueuedBytes / 2;
// Memory the events in their wait may hold: about 16,000 events of 1 KiB,
// 53,000 a second through the wait, above what the collector side sustains.
// Past it, under an overload, events are dropped and counted (with a spool
// they wait there, as their ids alone), so that the daemon's memory stays
// flat however fast the PBX writes. Without a spool the waits may also take
// what the deliveries leave of kMaxQueuedBytes: a burst that comes while the
// collector keeps up (20,000 events written in 70 ms) waits whole and is
// delivered, and the two together never hold more than kMaxQueuedBytes plus
// this.
constexpr std::size_t kMaxWaitingBytes = 16u << 20;
// A waiting event's or delivery's slot and allocations besides its body.
// Those handed to the client cost a transfer record more, but there are
// never more than kHandedOver of them.
constexpr std::size_t kBookkeeping = 128;
// Deliveries in the HTTP client's hands at once without a spool: more than
// it carries at a time, so that the next is always ready there, and few
// enough that the rest wait here as little more than their bodies.
constexpr std::size_t kHandedOver = 256;
// Changes that are stored without waiting for the turn's end (a storm's,
// whose turn can run long).
constexpr std::size_t kChangesPerCommit = 256;
// How often the spool's reports (damage, a lost directory, flush errors)
// and the lines whose minute is up are looked at.
constexpr auto kHousekeeping = 1s;
// The collector takes Event records as JSON; nothing else is sent with them.
constexpr const char* kContentType = "Content-Type: application/json";

DeliveryAccount& account() {
    // Never destroyed: deliveries may still end while the process exits.
    static auto* a = new DeliveryAccount;
    return *a;
}

const std::string& eventUrl() {
    // The configuration is read at start-up, before the first event: the
    // address is the same for every event, and built once.
    static const std::string url = getOrgEventUrl(config.Organization);
    return url;
}

http::Request request(std::string body) {
    http::Request r;
    r.method = "POST";
    r.url = eventUrl();
    r.headers = {kContentType};
    r.body = std::move(body);
    // The collector's answer is never read.
    r.keep_body = false;
    return r;
}

Verdict judge(const http::Response& answer) {
    if (!answer.ok()) return Verdict::retry;
    if (answer.status >= 200 && answer.status <= 299) return Verdict::delivered;
    if (answer.status == 408 || answer.status == 429 || answer.status >= 500) return Verdict::retry;
    return Verdict::refused;
}

std::string reasonOf(const http::Response& answer) {
    return answer.ok() ? "HTTP " + std::to_string(answer.status) : answer.error;
}

std::optional<Clock::duration> retryAfter(const http::Response& answer) {
    if (!answer.retry_after) return std::nullopt;
    return std::chrono::duration_cast<Clock::duration>(*answer.retry_after);
}

// Every answer goes to the account: its class, and whether every delivery
// has been failing since some time.
Verdict counted(const http::Response& answer, Clock::time_point now) {
    DeliveryAccount& a = account();
    if (!answer.ok()) {
        ++a.answers_transport;
    } else if (answer.status >= 200 && answer.status <= 299) {
        ++a.answers_2xx;
    } else if (answer.status >= 300 && answer.status <= 399) {
        ++a.answers_3xx;
    } else if (answer.status >= 400 && answer.status <= 499) {
        ++a.answers_4xx;
    } else {
        ++a.answers_5xx;
    }
    const Verdict verdict = judge(answer);
    if (verdict == Verdict::delivered) {
        a.failing_since.reset();
    } else if (!a.failing_since) {
        a.failing_since = now;
    }
    return verdict;
}

// The first delivery the collector takes after start-up, and the first
// after each recovered line, is told.
bool firstToTell = true;

void delivered(const http::Response& answer, std::optional<Clock::time_point> read, Clock::time_point now) {
    DeliveryAccount& a = account();
    ++a.delivered;
    if (read) a.observeLatency(std::chrono::duration<double>(now - *read).count());
    if (firstToTell) {
        firstToTell = false;
        log::line("First event delivered to the collector: HTTP " + std::to_string(answer.status));
    }
}

void recovered(const std::string& line) {
    log::line(line, log::Priority::warning);
    firstToTell = true;
}

void report(const std::optional<std::string>& line) {
    if (line) log::line(*line, log::Priority::warning);
}

// A kept event in its wait: its JSON (empty when it waits in the spool
// alone), its entry in the spool (0 without one) and when it was read.
struct Waiting {
    Clock::time_point due;
    std::string body;
    spool::EntryId id;
    std::size_t cost;
    Clock::time_point read;
};

// The waits of kForwardDelay. All wait the same time, so the order they
// come in is the order they fall due: one timer over a FIFO does the work of
// a timer and a task per event, at a fraction of the cost under a storm.
class Waits {
  public:
    explicit Waits(std::function<void(Waiting)> released) : released_(std::move(released)) {}

    std::size_t size() const { return waiting_.size(); }
    std::size_t held() const { return held_; }

    void add(Waiting w) {
        held_ += w.cost;
        waiting_.push_back(std::move(w));
        if (!armed_) arm();
    }

  private:
    void arm() {
        armed_ = true;
        timer_.expires_at(waiting_.front().due);
        timer_.async_wait([this](const asio::error_code&) { release(); });
    }

    void release() {
        armed_ = false;
        const auto now = Clock::now();
        while (!waiting_.empty() && waiting_.front().due <= now) {
            Waiting w = std::move(waiting_.front());
            waiting_.pop_front();
            held_ -= w.cost;
            released_(std::move(w));
        }
        if (!waiting_.empty()) arm();
    }

    std::function<void(Waiting)> released_;
    std::deque<Waiting> waiting_;
    std::size_t held_ = 0;
    asio::steady_timer timer_{loop()};
    bool armed_ = false;
};

// Without a spool: each event is posted once. Deliveries wait here in order,
// each as little more than its body, and go to the HTTP client a bounded
// number at a time: the client keeps its own bounded number of transfers in
// flight and the rest of what it was handed ready behind them, so it never
// waits for this side, while a waiting delivery costs no transfer record.
class InMemory {
  public:
    explicit InMemory(const Waits& waits) : waits_(waits) {}

    std::size_t held() const { return held_; }
    std::size_t pending() const { return waiting_.size() + handed_; }

    void post(std::string body, Clock::time_point read) {
        const std::size_t cost = body.size() + eventUrl().size() + kBookkeeping;
        if (held_ + cost > kMaxQueuedBytes) {
            drop();
            return;
        }
        held_ += cost;
        waiting_.push_back({std::move(body), cost, read});
        handOver();
    }

    // A kept event dropped for want of memory.
    void drop() {
        ++account().dropped;
        // Told once per burst, not once per event.
        if (dropped_++ == 0) log::line("Collector queue full: dropping events", log::Priority::warning);
    }

    void writeOutstanding() {
        report(losses_.outstanding(Clock::now()));
        if (dropped_ > 0) writeDropped();
    }

  private:
    struct Delivery {
        std::string body;
        std::size_t cost;
        Clock::time_point read;
    };

    void handOver() {
        while (handed_ < kHandedOver && !waiting_.empty()) {
            Delivery d = std::move(waiting_.front());
            waiting_.pop_front();
            ++handed_;
            httpClient().start(request(std::move(d.body)),
                               [this, cost = d.cost, read = d.read](http::Response r) { finished(cost, read, r); });
        }
    }

    void finished(std::size_t cost, Clock::time_point read, const http::Response& answer) {
        held_ -= cost;
        --handed_;
        handOver();
        // The burst of drops is over once what waits is down to half its
        // bound.
        if (dropped_ > 0 && held_ <= kBurstOverAt && waits_.held() <= kMaxWaitingBytes / 2) writeDropped();
        const auto now = Clock::now();
        switch (counted(answer, now)) {
            case Verdict::delivered:
                if (auto line = losses_.succeeded()) recovered(*line);
                delivered(answer, read, now);
                return;
            case Verdict::refused:
                ++account().refused;
                break;
            case Verdict::retry:
                ++account().lost;
                break;
        }
        report(losses_.failed(now, reasonOf(answer)));
        watchDue();
    }

    void writeDropped() {
        log::line("Collector queue full: " + std::to_string(dropped_) + " events dropped", log::Priority::warning);
        dropped_ = 0;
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

    const Waits& waits_;
    std::deque<Delivery> waiting_;
    std::size_t held_ = 0;
    std::size_t handed_ = 0;
    std::size_t dropped_ = 0;  // in the current burst
    DeliveryLosses losses_;
    asio::steady_timer due_{loop()};
    bool waiting_for_due_ = false;
};

// With a spool: every kept event is stored as it is kept (appended, and
// held by the daemon while its fresh delivery runs) and leaves once the
// collector took it or refused it for good. An event whose delivery fails
// goes back to the spool, and so does every event whose wait ends while the
// resend policy holds fresh events back: the spool, not memory, holds the
// backlog, which is resent oldest first as the policy says.
class Spooled {
  public:
    static std::unique_ptr<Spooled> open(const SpoolSettings& settings, std::string& error) {
        spool::StoreSettings s;
        s.directory = settings.directory;
        s.max_bytes = settings.max_bytes;
        auto store = spool::Store::open(s, error);
        if (!store) return nullptr;
        return std::unique_ptr<Spooled>(new Spooled(std::move(store), settings.directory));
    }

    spool::EntryId keep(std::string_view body) {
        const spool::EntryId id = store_->append(body);
        changed();
        return id;
    }

    void sendFresh(Waiting w) {
        if (!w.body.empty() && policy_.sendFresh(store_->ready())) {
            start(std::move(w.body), w.id, Kind::fresh, w.read);
            return;
        }
        // It stays in the spool until the policy resends it.
        if (policy_.state() == ResendPolicy::State::backing_off || policy_.state() == ResendPolicy::State::probing) {
            report(kept_.failed(Clock::now(), last_failure_));
        }
        backToSpool(w.id);
        kick();
    }

    std::size_t inFlight() const { return policy_.inFlight(Kind::fresh) + policy_.inFlight(Kind::resend); }
    std::uint64_t resendsStarted() const { return resends_started_; }

    void stop() { policy_.stop(); }

    void writeOutstanding() {
        const auto now = Clock::now();
        report(kept_.outstanding(now));
        report(refused_.outstanding(now));
        minuteLines(now, true);
    }

    // Stores what is pending and closes the store: the events it keeps.
    std::uint64_t close() {
        commit();
        housekeeping(true);
        const std::uint64_t kept = store_->count();
        store_.reset();
        return kept;
    }

    void figures(DeliveryAccount& a) const {
        if (!store_) return;
        a.spool_events = store_->count();
        a.spool_bytes = store_->bytes();
        a.spool_oldest = store_->oldest();
    }

  private:
    Spooled(std::unique_ptr<spool::Store> store, std::string directory)
        : store_(std::move(store)), directory_(std::move(directory)) {
        DeliveryAccount& a = account();
        a.spooling = true;
        a.spool_max_bytes = store_->max_bytes();
        // What an earlier run left: the events it kept, and those of them
        // that cannot be read back, which end here as damaged.
        const std::uint64_t damaged = damageFound();
        a.carried = store_->count() + damaged;
        if (store_->count() > 0) {
            policy_.backlog();
            tell_drain_ = true;
        }
        // Resending starts once the loop runs (the HTTP client lives there).
        asio::post(loop(), [this] { kick(); });
        everySecond();
    }

    void start(std::string body, spool::EntryId id, Kind kind, std::optional<Clock::time_point> read) {
        httpClient().start(request(std::move(body)),
                           [this, id, kind, read](http::Response answer) { finished(id, kind, read, answer); });
    }

    void finished(spool::EntryId id, Kind kind, std::optional<Clock::time_point> read, const http::Response& answer) {
        if (!store_) return;  // closed meanwhile
        const auto now = Clock::now();
        const Verdict verdict = counted(answer, now);
        const ResendPolicy::Change change = policy_.ended(kind, verdict, now, retryAfter(answer));
        switch (verdict) {
            case Verdict::delivered:
                store_->acknowledge(id);
                break;
            case Verdict::refused:
                store_->acknowledge(id);
                ++account().refused;
                report(refused_.failed(now, reasonOf(answer)));
                break;
            case Verdict::retry:
                last_failure_ = reasonOf(answer);
                backToSpool(id);
                report(kept_.failed(now, last_failure_));
                break;
        }
        if (kind == Kind::resend && verdict != Verdict::retry) ++resent_;
        if (change == ResendPolicy::Change::recovered && kept_.outage()) {
            kept_.succeeded();
            // Told from here to "Spool drained": the resends that reached
            // the collector, this one among them.
            resent_ = kind == Kind::resend && verdict != Verdict::retry ? 1 : 0;
            tell_drain_ = true;
            recovered("Collector deliveries recovered: " + std::to_string(store_->ready() + resent_) +
                      " spooled events to resend");
        }
        if (verdict == Verdict::delivered) delivered(answer, read, now);
        changed();
        kick();
    }

    // An event goes back to be resent; the bound may have dropped it while
    // its delivery ran, and then it ends so.
    void backToSpool(spool::EntryId id) {
        if (!store_->release(id)) dropped(1);
        policy_.backlog();
        changed();
    }

    // Starts what the policy asks for: resends of the oldest events, and a
    // wake-up at the back-off's end.
    void kick() {
        if (!store_) return;
        if (store_->ready() > 0) policy_.backlog();
        if (const std::size_t n = policy_.resends(store_->ready()); n > 0) {
            for (spool::Entry& e : store_->claim(n)) {
                policy_.resendStarted();
                ++resends_started_;
                start(std::move(e.bytes), e.id, Kind::resend, std::nullopt);
            }
        }
        armWake();
    }

    void armWake() {
        const auto wake = policy_.wake();
        if (!wake || (wake_armed_ && wake_at_ == *wake)) return;
        wake_armed_ = true;
        wake_at_ = *wake;
        wake_.expires_at(*wake);
        wake_.async_wait([this](std::error_code ec) {
            if (ec) return;  // moved to another time
            wake_armed_ = false;
            policy_.woke(Clock::now());
            kick();
        });
    }

    // What a turn of the event loop changed is stored at its end, in one
    // transaction (rt::at_turn_end): a kill loses at most the events of the
    // turn it came in, and the loop's pacing gathers many events a turn when
    // they come fast, so a transaction, which costs as much as several
    // events, is shared by all of them.
    void changed() {
        if (++changes_ == kChangesPerCommit) asio::post(loop(), [this] { commit(); });
        if (commit_armed_) return;
        commit_armed_ = true;
        rt::at_turn_end(loop(), [this] {
            commit_armed_ = false;
            commit();
        });
    }

    void commit() {
        if (!store_ || changes_ == 0) return;
        changes_ = 0;
        const auto err = store_->commit();
        if (err) writeFailed(*err);
        // The bound drops what it must whether or not the disk took the
        // rest (the events waiting for a full disk are bounded too).
        if (const std::size_t n = store_->take_dropped().size(); n > 0) dropped(n);
        // The backlog is gone, and its removals are stored.
        if (!err && !store_->failing() && policy_.drained(store_->ready())) {
            if (tell_drain_ && resent_ > 0) log::line("Spool drained: " + std::to_string(resent_) + " events resent");
            tell_drain_ = false;
            resent_ = 0;
        }
    }

    // Events the spool's bound dropped: those waiting there, and those it
    // dropped while their delivery ran, which then failed.
    void dropped(std::size_t n) {
        account().dropped += n;
        const auto now = Clock::now();
        if (full_.add(now, n)) writeFull(now);
    }

    std::uint64_t damageFound() {
        auto damage = store_->take_damaged();
        if (!damage || damage->entries == 0) return 0;
        account().damaged += damage->entries;
        std::string line = "Spool: " + std::to_string(damage->entries) + " damaged records skipped";
        if (!damage->set_aside.empty()) line += " (set aside as " + damage->set_aside + ")";
        log::line(line, log::Priority::warning);
        return damage->entries;
    }

    void housekeeping(bool all) {
        damageFound();
        if (auto lost = store_->take_lost())
            log::line("Spool lost: " + directory_ + ": " + *lost, log::Priority::error);
        if (auto err = store_->take_error()) writeFailed(*err);
        const auto now = Clock::now();
        if (!all) {
            report(kept_.lineDue(now));
            report(refused_.lineDue(now));
        }
        minuteLines(now, all);
    }

    void everySecond() {
        housekeeping_timer_.expires_after(kHousekeeping);
        housekeeping_timer_.async_wait([this](std::error_code ec) {
            if (ec || !store_) return;
            // A commit the disk refused is tried again (the store paces the
            // tries) though nothing new came.
            if (store_->failing()) ++changes_;
            commit();
            housekeeping(false);
            kick();
            everySecond();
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
    void minuteLines(Clock::time_point now, bool all) {
        if (all ? full_.pending() > 0 : full_.due(now)) writeFull(now);
        if (all ? write_failed_.pending() > 0 : write_failed_.due(now)) writeFailedLine(now);
    }

    std::unique_ptr<spool::Store> store_;
    std::string directory_;
    ResendPolicy policy_;
    // The failing line tells what the spool holds when it is written.
    DeliveryLosses kept_{"kept in the spool", [this] { return store_ ? store_->count() : 0; }};
    DeliveryLosses refused_;
    std::string last_failure_;
    std::uint64_t resends_started_ = 0;
    std::uint64_t resent_ = 0;  // resends that reached the collector since the recovered line
    bool tell_drain_ = false;   // the backlog's end is to be told
    std::size_t changes_ = 0;   // since the last commit
    bool commit_armed_ = false;
    asio::steady_timer wake_{loop()};
    bool wake_armed_ = false;
    Clock::time_point wake_at_{};
    asio::steady_timer housekeeping_timer_{loop()};
    MinuteLine full_;
    MinuteLine write_failed_;
    std::string write_error_;
};

// Delivery as a whole: the waits, then one of the two paths. Never
// destroyed: deliveries may still be under way when the process ends.
struct Delivery {
    Waits waits{[this](Waiting w) { sendToProducer(std::move(w)); }};
    InMemory in_memory{waits};
    std::unique_ptr<Spooled> spooled;

    // After its wait: posted once, or through the spool's policy.
    void sendToProducer(Waiting w) {
        if (spooled) {
            spooled->sendFresh(std::move(w));
            return;
        }
        in_memory.post(std::move(w.body), w.read);
    }

    // Memory the waits may hold now: without a spool also what the
    // deliveries leave of theirs.
    std::size_t waitBound() const {
        return kMaxWaitingBytes + (spooled ? 0 : kMaxQueuedBytes - std::min(kMaxQueuedBytes, in_memory.held()));
    }
};

Delivery& delivery() {
    static auto* d = new Delivery;
    return *d;
}

}  // namespace

const DeliveryAccount& deliveryAccount() {
    DeliveryAccount& a = account();
    if (const auto& s = delivery().spooled) s->figures(a);
    return a;
}

void forwardEvent(Event event) {
    Delivery& d = delivery();
    ++account().kept;
    const auto now = Clock::now();
    std::string body = event.json();
    const spool::EntryId id = d.spooled ? d.spooled->keep(body) : 0;
    std::size_t cost = body.size() + kBookkeeping;
    if (d.waits.held() + cost > d.waitBound()) {
        if (id == 0) {
            d.in_memory.drop();
            return;
        }
        // It waits in the spool alone.
        body = std::string();
        cost = 0;
    }
    d.waits.add({now + kForwardDelay, std::move(body), id, cost, now});
}

std::uint64_t deliveryLoad() {
    const Delivery& d = delivery();
    return account().kept + (d.spooled ? d.spooled->resendsStarted() : 0);
}

std::optional<std::string> openSpool(const SpoolSettings& settings) {
    std::string error;
    delivery().spooled = Spooled::open(settings, error);
    if (!delivery().spooled) return error;
    return std::nullopt;
}

bool spooling() { return delivery().spooled != nullptr; }

void stopResending() {
    if (const auto& s = delivery().spooled) s->stop();
}

bool deliveriesUnderWay() {
    const Delivery& d = delivery();
    return d.waits.size() > 0 || d.in_memory.pending() > 0 || (d.spooled && d.spooled->inFlight() > 0);
}

void writeOutstandingLines() {
    Delivery& d = delivery();
    d.in_memory.writeOutstanding();
    if (d.spooled) d.spooled->writeOutstanding();
}

std::uint64_t closeSpool() {
    Delivery& d = delivery();
    if (!d.spooled) return 0;
    d.spooled->figures(account());
    const std::uint64_t kept = d.spooled->close();
    return kept;
}

}  // namespace quorvel::daemon
