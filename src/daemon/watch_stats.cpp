#include "daemon/watch_stats.hpp"

#include "daemon/messaging.hpp"
#include "lib/json/json.hpp"
#include "lib/log/log.hpp"

#include <asio/steady_timer.hpp>

#include <memory>
#include <variant>

namespace quorvel::daemon {

namespace {

constexpr int kHighReadingsPerAlert = 20;

// The ticker: samples, judges, and hands alerts to the loop. A sample that
// overruns the period holds at most one tick; further ticks are dropped.
rt::Task<void> ticker(std::shared_ptr<WatcherSettings> s, std::shared_ptr<rt::Channel<StatsAlert>> alert) {
    using clock = std::chrono::steady_clock;
    int memoryAlertsCount = 0;
    Stats stats;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = clock::now() + s->period;
    for (;;) {
        // An absolute time, so the time spent sampling does not push later ticks back.
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        co_await stats.get(s->commands, s->commandLimit);
        std::string date = timestampNow();
        for (auto& a : judgeSample(stats, date, memoryAlertsCount))
            if (!co_await alert->send(std::move(a))) co_return;
        // A sample without alerts never calls send, so a closed channel has to be noticed here.
        if (alert->closed()) co_return;
        auto now = clock::now();
        // With a 30 s period, a sample begun at 30 s and ended at 65 s finds its next tick, 60 s,
        // already past: that one runs at 65 s and the following at 95 s.
        next += s->period;
        if (next <= now) {
            // The held tick runs at once; the ones after it were dropped.
            next = now;
        }
    }
}

}  // namespace

std::string timestampNow() { return log::format_now("%a %b %e %H:%M:%S UTC %Y", true); }

std::string StatsAlert::json() const {
    return json::ObjectWriter()
        .text("date", Date)
        .text("organizationId", OrganizationID)
        .map("stats", &Stats)
        .text("warning", Warning)
        .finish();
}

std::string StatsAlert::print() const {
    std::string m = "map[";
    bool first = true;
    for (const auto& [k, v] : Stats) {
        if (!first) m += " ";
        first = false;
        m += k + ":" + v;
    }
    m += "]";
    return "{" + Date + " " + OrganizationID + " " + m + " " + Warning + "}";
}

std::vector<StatsAlert> judgeSample(const Stats& stats, const std::string& date, int& memoryAlertsCount) {
    StatsAlert base;
    base.Date = date;
    base.OrganizationID = config.Organization;
    base.Stats = {{"CPU", stats.cpu}, {"Memory", stats.memory}, {"Uptime", stats.uptime}};
    std::vector<StatsAlert> alerts;
    // A failed memory reading is empty, counts as -1 and so is not high. It leaves the count as it
    // was: the twenty high readings need not be consecutive.
    if (stats.memoryHigh()) {
        ++memoryAlertsCount;
        log::line("Warning: High Memory");
        if (memoryAlertsCount == kHighReadingsPerAlert) {
            alerts.push_back(base);
            alerts.back().Warning = "High Memory Use";
            memoryAlertsCount = 0;
        }
    }
    // No count here: uptimes of 20, 50, 80 and 110 s give four alerts, one per sample.
    if (stats.recentlyRestarted()) {
        alerts.push_back(base);
        alerts.back().Warning = "PBX Restarted";
    }
    return alerts;
}

rt::Task<void> watchSystemStats(WatcherSettings settings) {
    log::line("System Stats Watcher Initialized");
    auto s = std::make_shared<WatcherSettings>(std::move(settings));
    if (!s->publisher) s->publisher = publish;
    auto alert = s->alerts ? s->alerts : std::make_shared<rt::Channel<StatsAlert>>();
    ByteQueue alertPublishSuccess;
    ByteQueue alertPublishError;
    rt::spawn(co_await asio::this_coro::executor, ticker(s, alert));
    for (;;) {
        auto r = co_await rt::select(*alert, alertPublishSuccess, alertPublishError);
        switch (r.index()) {
            case 0: {
                auto& a = std::get<0>(r);
                if (!a) co_return;
                log::line("Publishing stats alert");
                log::line(a->print());
                s->publisher(s->channel, a->json(), alertPublishSuccess, alertPublishError);
                break;
            }
            case 1:
                log::line("Publish Stats Alert Success");
                break;
            case 2:
                log::line("Publish Stats Alert Failed", log::Priority::warning);
                break;
        }
    }
}

rt::Task<void> WatchSystemStats() { return watchSystemStats(WatcherSettings{}); }

}  // namespace quorvel::daemon
