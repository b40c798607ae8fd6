// The shared HTTP(S) client: one libcurl multi handle, one connection pool,
// driven by a worker thread of its own; every completion is posted back to
// the executor the client was made with, so callers never see that thread.
#pragma once

#include "lib/runtime/runtime.hpp"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::http {

using namespace std::chrono_literals;

struct Settings {
    // PEM bundle trusted instead of the system roots; empty: system roots.
    std::string ca_file;
    // Idle connections kept open for reuse, and how long each may idle.
    long max_idle_connections = 100;
    std::chrono::seconds max_idle_age = 90s;
    // Connections opened to one host at once (0: no limit). Beyond it curl
    // waits for a free connection, or multiplexes over HTTP/2.
    long max_host_connections = 0;
    // TCP keep-alive probes on every connection.
    std::chrono::seconds tcp_keepalive = 30s;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    // Limits for the whole transfer and for setting up the connection.
    std::chrono::milliseconds timeout = 30s;
    std::chrono::milliseconds connect_timeout = 30s;
    // false: the response body is not kept (the collector's answer is never read).
    bool keep_body = true;
};

enum class Failure {
    none,         // a response arrived (any status)
    timeout,      // no complete answer within the limits
    unreachable,  // name resolution or connection failed
    other,        // TLS, protocol, bad URL, ...
};

struct Response {
    Failure failure = Failure::none;
    std::string error;  // the transport's description when failure != none
    long status = 0;
    std::string body;
    bool ok() const { return failure == Failure::none; }
};

class Client {
public:
    Client(asio::any_io_executor ex, Settings settings);
    // Stops the worker thread. Transfers still pending are not dropped: each
    // completes (posted to the executor) with Failure::other, "client stopped".
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts a transfer and returns at once; `done` later runs on the
    // client's executor with the outcome, exactly once. Until then the
    // executor counts the transfer as outstanding work, so its io_context's
    // run() does not return. A body beyond 16 MiB fails the transfer
    // (Failure::other, "response too large"). Safe from any thread.
    void start(Request request, std::function<void(Response)> done);

    // The same, as a task.
    rt::Task<Response> perform(Request request);

    // Transfers started and not yet completed.
    std::size_t in_flight() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::http
