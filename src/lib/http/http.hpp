// The shared HTTP(S) client. It lives on the event loop it is given: no
// thread, no lock. Connections are kept per origin and reused; HTTP/2 when
// the server selects it in the TLS handshake (streams of many requests on
// one connection), HTTP/1.1 otherwise (a bounded pool of keep-alive
// connections, one request in flight on each). Proxies come from the
// environment. Everything that becomes ready in one turn of the loop leaves
// a connection in one write.
//
// Inside, from the request down to the bytes:
//   pool        requests, origins, deadlines, redirects, resends, idle reuse
//   exchange    one request on its way, and what a connection made of it
//   connection  one connection's I/O: the socket, its reads and writes
//   dial        the TCP connection, the addresses of a host taking turns
//   proxy       which proxy, and the CONNECT exchange opening a tunnel
//   tls         TLS over bytes the connection moves
//   h1, codec   HTTP/1.1: the exchange on a connection, and its bytes
//   h2          HTTP/2: nghttp2's session on a connection
//   ending      how a request ended, one vocabulary for both protocols
//   response_rules, gzip   what an answer is held to over either protocol
//   url         URLs, and redirects' Locations against them
// Everything below connection does no I/O.
#pragma once

#include "lib/runtime/runtime.hpp"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::http {

using namespace std::chrono_literals;

struct Settings {
    // PEM bundle trusted instead of the system roots; empty: system roots.
    std::string ca_file;
    // The User-Agent header of every request.
    std::string user_agent = "quorvel";
    // Idle connections kept open for reuse (all origins together), and how
    // long each may idle before it is closed.
    std::size_t max_idle_connections = 100;
    std::chrono::seconds max_idle_age = 90s;
    // Connections to one origin at once. Over HTTP/1.1 each carries one
    // request at a time, and one a turn of the event loop at most: 64 carry
    // 10,000 events a second with a few milliseconds of queueing. Over
    // HTTP/2 a further connection opens only when the others have no free
    // stream.
    std::size_t max_connections_per_origin = 64;
    // TCP keep-alive probes on every connection: first after this much
    // silence, then at this interval.
    std::chrono::seconds tcp_keepalive = 30s;
    // The TLS handshake, from the moment the TCP connection (or the proxy's
    // tunnel) is up.
    std::chrono::seconds tls_handshake_timeout = 10s;
    // Redirects followed in a row; one more fails the request.
    int max_redirects = 10;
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
    std::string error;  // what went wrong when failure != none
    long status = 0;
    std::string body;
    // The wait a 429 or 503 asks for in its Retry-After, from when it
    // arrived; none when it names none (or one that cannot be read).
    std::optional<std::chrono::seconds> retry_after;
    bool ok() const { return failure == Failure::none; }
};

class Pool;

class Client {
  public:
    Client(asio::any_io_executor ex, Settings settings);
    // Closes every connection. Requests still pending are not dropped: each
    // completes (posted to the executor) with Failure::other, "client stopped".
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts a request and returns at once; `done` later runs on the
    // client's executor with the outcome, exactly once, never from within
    // start(). A body beyond 16 MiB fails the request (Failure::other,
    // "response too large"). Call from the executor's thread.
    void start(Request request, std::function<void(Response)> done);

    // The same, as a task.
    rt::Task<Response> perform(Request request);

    // Requests started and not yet completed.
    std::size_t in_flight() const;

  private:
    std::unique_ptr<Pool> pool_;
};

}  // namespace quorvel::http
