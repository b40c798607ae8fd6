// One request on its way through the client, and what a connection says
// became of it (its session's Finished, see ending.hpp). Internal to the
// HTTP layer.
#pragma once

#include "lib/http/ending.hpp"
#include "lib/http/http.hpp"
#include "lib/http/url.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace quorvel::http {

class Connection;
struct Origin;

using Clock = std::chrono::steady_clock;

struct Exchange {
    Request request;
    Url url;  // where it goes now (a redirect changes it)
    std::function<void(Response)> done;
    Clock::time_point deadline;
    int redirects = 0;
    // Sends that died unanswered on a reused connection, and refusals
    // (streams the server did not process): both are sent again.
    int resends = 0;
    int refusals = 0;
    // Goes out only on a connection that has answered nothing yet.
    bool fresh_only = false;
    // The connection that last refused it while it went on taking
    // streams: another is preferred. Compared, never followed.
    const Connection* refused_by = nullptr;
    // When a refused exchange goes out again.
    Clock::time_point resend_at;
    // done() has run (the transfer timed out) while a connection still
    // holds the exchange; it is recycled when the connection lets go.
    bool abandoned = false;
    // Put on a connection that had answered another request before.
    bool on_reused = false;
    Origin* origin = nullptr;
    Connection* conn = nullptr;
    // The client's list of unfinished exchanges, oldest first.
    Exchange* prev = nullptr;
    Exchange* next = nullptr;

    bool has_body() const { return !request.body.empty() || request.method == "POST" || request.method == "PUT"; }
};

// What a connection reports for an exchange it held: what its session
// said of it, what a failure counts as, and whether the connection had
// answered another request before this one was put on it.
struct Outcome : Finished {
    Failure failure = Failure::other;
    bool reused = false;
};

}  // namespace quorvel::http
