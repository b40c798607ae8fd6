// An HTTP/2 server over TLS on loopback, on a thread of its own, for tests
// that need the client's whole path: the pool, its connections and their
// sessions. Each request, once whole, gets what `answer` says for its
// number (0 for the first the server has seen): 200 "ok", a RST_STREAM
// with REFUSED_STREAM, nothing, 200 with a body that never ends, or 503
// with "retry-after: 120".
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {

// Two threads meet here. The one started in the constructor runs the accept loop, the handshakes,
// the nghttp2 callbacks and `answer`; the test's thread reads the results through the mutex or the
// atomics. An `answer` that shares state with the test has to guard that state itself.
class H2Server {
  public:
    enum class Answer { ok, refuse, hang, endless, busy };
    struct Seen {
        std::size_t connection;  // in the order they were accepted, from 0
        std::chrono::steady_clock::time_point at;
    };

    // `tls` holds the server's certificate; it must outlive the server.
    H2Server(asio::ssl::context& tls, std::function<Answer(std::size_t)> answer)
        : tls_(tls), answer_(std::move(answer)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        SSL_CTX_set_alpn_select_cb(tls_.native_handle(), select_h2, nullptr);
        // The loop is spawned before run() starts, because run() returns at once on an io_context
        // without work. The ALPN callback is already set by then, so each handshake finds it.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~H2Server() {
        // stop() makes run() return without resuming suspended coroutines, and join() keeps the
        // members alive until the thread has left them. Frames still suspended go when io_ is
        // destroyed.
        io_.stop();
        thread_.join();
    }

    // The system picked the port, since the acceptor binds to port 0. With port 50000, url("/v1")
    // ends in ":50000/v1"; the path brings its own leading slash.
    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Counted on accept, before the TLS handshake, so a connection whose handshake fails is
    // counted here but not in closed().
    std::size_t connections() const { return accepted_.load(); }
    // Connections the client has closed.
    std::size_t closed() const { return closed_.load(); }
    // Streams the client reset with CANCEL.
    std::size_t cancelled() const { return cancelled_.load(); }

  private:
    // With as_tuple a failure arrives as the first element of the result, not as an exception,
    // hence the structured binding at each co_await.
    static constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

    static int select_h2(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                         unsigned int in_len, void*) {
        // ALPN lists are length-prefixed, so the 2 is the length of "h2". The array is static
        // because `*out` still points into it after the return.
        static const unsigned char h2[] = {2, 'h', '2'};
        unsigned char* chosen = nullptr;
        // Without a match, NOACK lets the handshake go on with no protocol agreed.
        if (SSL_select_next_proto(&chosen, out_len, h2, sizeof h2, in, in_len) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }

    struct Connection {
        H2Server* server;
        std::size_t index;
        nghttp2_session* session = nullptr;
    };

    // Runs inside nghttp2_session_mem_recv(). The submit calls below just queue frames; serve()
    // writes them on its next turn.
    static int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto& c = *static_cast<Connection*>(user);
        if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code == NGHTTP2_CANCEL)
            ++c.server->cancelled_;
        // The type has to be tested as well as the flag: SETTINGS and PING use the same bit, 0x1,
        // for ACK.
        const bool request_whole = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                                   (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!request_whole) return 0;
        std::size_t number;
        {
            // Number and entry are taken under one lock, so request n is seen()[n] even across
            // connections. The lock is gone before answer_ runs, which may therefore call seen()
            // without a deadlock.
            std::lock_guard lock(c.server->mutex_);
            number = c.server->seen_.size();
            c.server->seen_.push_back({c.index, std::chrono::steady_clock::now()});
        }
        const std::int32_t id = frame->hd.stream_id;
        switch (c.server->answer_(number)) {
            case Answer::ok: {
                static const std::string status = ":status", ok = "200", length = "content-length", two = "2";
                const nghttp2_nv nva[] = {
                    {u8(status), u8(ok), status.size(), ok.size(), NGHTTP2_NV_FLAG_NONE},
                    {u8(length), u8(two), length.size(), two.size(), NGHTTP2_NV_FLAG_NONE},
                };
                nghttp2_data_provider body{};
                body.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t,
                                        std::uint32_t* flags, nghttp2_data_source*, void*) -> ssize_t {
                    buf[0] = 'o';
                    buf[1] = 'k';
                    *flags |= NGHTTP2_DATA_FLAG_EOF;
                    return 2;
                };
                nghttp2_submit_response(session, id, nva, 2, &body);
                break;
            }
            case Answer::endless: {
                static const std::string status = ":status", ok = "200";
                const nghttp2_nv nva[] = {{u8(status), u8(ok), status.size(), ok.size(), NGHTTP2_NV_FLAG_NONE}};
                nghttp2_data_provider body{};
                // EOF is never set, so the flow-control window is what stops this: once it is used
                // up, nghttp2 no longer asks for data and the send loop in serve() can end.
                body.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                        std::uint32_t*, nghttp2_data_source*, void*) -> ssize_t {
                    std::memset(buf, 'x', length);
                    return static_cast<ssize_t>(length);
                };
                nghttp2_submit_response(session, id, nva, 1, &body);
                break;
            }
            case Answer::busy: {
                static const std::string status = ":status", code = "503", retry = "retry-after", wait = "120";
                const nghttp2_nv nva[] = {
                    {u8(status), u8(code), status.size(), code.size(), NGHTTP2_NV_FLAG_NONE},
                    {u8(retry), u8(wait), retry.size(), wait.size(), NGHTTP2_NV_FLAG_NONE},
                };
                // With no data provider the HEADERS frame itself carries END_STREAM.
                nghttp2_submit_response(session, id, nva, 2, nullptr);
                break;
            }
            case Answer::refuse:
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
                break;
            case Answer::hang:
                break;
        }
        return 0;
    }

    static std::uint8_t* u8(const std::string& s) {
        return reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.data()));
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(token);
            if (ec) co_return;
            // The old value of accepted_ is the connection's index, so the first gets 0. The
            // stream moves into the coroutine's frame and lives as long as that does.
            asio::co_spawn(io_, serve(Stream(std::move(sock), tls_), accepted_++), asio::detached);
        }
    }

    asio::awaitable<void> serve(Stream s, std::size_t index) {
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, token);
        if (hec) co_return;
        Connection c{this, index};
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
        nghttp2_session_server_new(&c.session, cbs, &c);
        // The session has its own copy of the callbacks, so the table can go now.
        nghttp2_session_callbacks_del(cbs);
        // Freed also when the server stops with the connection still open:
        // the coroutine's frame then goes without running to its end.
        const std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> owner(c.session, nghttp2_session_del);
        // A server's first frame must be SETTINGS, even an empty one. It is only queued here,
        // which is why the loop below writes before it reads.
        nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);
        std::array<char, 16 * 1024> in;
        std::string out;
        for (;;) {
            out.clear();
            const std::uint8_t* p = nullptr;
            // The bytes behind `p` are valid until the next call only, so they are gathered in
            // `out`, which must then stay unchanged until the write has completed.
            for (ssize_t n; (n = nghttp2_session_mem_send(c.session, &p)) > 0;)
                out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
            if (!out.empty()) {
                auto [wec, w] = co_await asio::async_write(s, asio::buffer(out), token);
                if (wec) break;
            }
            auto [rec, n] = co_await s.async_read_some(asio::buffer(in), token);
            if (rec) break;
            if (nghttp2_session_mem_recv(c.session, reinterpret_cast<const std::uint8_t*>(in.data()), n) < 0) break;
        }
        // Reached after a read or write error or a protocol error, but not when the handshake
        // failed or the server was stopped.
        ++closed_;
    }

    // Declared first, so destroyed last: the acceptor and the sockets in suspended frames depend
    // on it.
    asio::io_context io_;
    asio::ssl::context& tls_;
    std::function<Answer(std::size_t)> answer_;
    asio::ip::tcp::acceptor acceptor_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> closed_{0};
    std::atomic<std::size_t> cancelled_{0};
    std::thread thread_;
};

}  // namespace quorvel::test
