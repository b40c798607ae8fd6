/*
 * Tests the client's HTTP/2 Session without sockets, threads or time. Server is the peer, a real
 * nghttp2 server session, and pump() passes bytes between the two until both are silent. A test
 * submits requests, lets the server's hooks answer, reset or stay quiet, and then checks the
 * Finished records that consume(), cancel() or fail_all() appended. Where the exact moment
 * matters, a test calls produce(), feed() and consume() by hand instead of pump(). Client streams
 * are numbered 1, 3, 5 in order of submission, so many tests use those numbers as tokens, to make
 * token and stream id agree.
 */
#include "lib/http/h2.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::http::h2 {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// nghttp2_nv wants pointers to non-const bytes, though submitting only reads them. The result is
// valid while `s` lives unchanged.
std::uint8_t* u8(const std::string& s) { return reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.data())); }

// An nghttp2 server session wired to a client Session through memory. The
// test decides the answers: `on_headers` runs when a request's header block
// has arrived, `on_request` when the request has ended (by default: 200 "ok").
class Server {
  public:
    // What the server saw of one stream. An entry appears when the stream's HEADERS begin, so
    // requests.count(id) tells whether a request ever reached the server.
    struct Request {
        Fields headers;
        std::string body;
        int data_frames = 0;
        bool ended = false;
        // Empty while the stream is open; afterwards the HTTP/2 error code it closed with, which
        // is NO_ERROR (0) after a normal end.
        std::optional<std::uint32_t> closed_with;
    };

    // For a request without a body both hooks run on the same HEADERS frame, this one first.
    std::function<void(std::int32_t)> on_headers;
    std::function<void(std::int32_t)> on_request;
    std::map<std::int32_t, Request> requests;

    // The callbacks are captureless lambdas, as a C interface needs, and reach this object through
    // the user pointer handed to nghttp2_session_server_new().
    explicit Server(std::vector<nghttp2_settings_entry> settings = {}) {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_begin_headers_callback(
            cbs, [](nghttp2_session*, const nghttp2_frame* f, void* self) {
                // operator[] is called for its side effect: it creates the entry.
                static_cast<Server*>(self)->requests[f->hd.stream_id];
                return 0;
            });
        nghttp2_session_callbacks_set_on_header_callback(
            cbs, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl,
                    const std::uint8_t* v, std::size_t vl, std::uint8_t, void* self) {
                static_cast<Server*>(self)->requests[f->hd.stream_id].headers.emplace_back(
                    std::string(reinterpret_cast<const char*>(n), nl),
                    std::string(reinterpret_cast<const char*>(v), vl));
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cbs,
            [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t len, void* self) {
                static_cast<Server*>(self)->requests[id].body.append(reinterpret_cast<const char*>(d), len);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs,
                                                             [](nghttp2_session*, const nghttp2_frame* f, void* self) {
                                                                 static_cast<Server*>(self)->frame_received(*f);
                                                                 return 0;
                                                             });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* self) {
                auto& srv = *static_cast<Server*>(self);
                // The check keeps operator[] from inventing an entry for a stream whose HEADERS
                // never came.
                if (srv.requests.count(id) != 0) srv.requests[id].closed_with = code;
                return 0;
            });
        nghttp2_session_server_new(&s_, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        // Queued as the server's first frame; the first produce() returns it. An empty list still
        // sends a SETTINGS frame, which leaves the protocol's defaults in force.
        nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    }
    ~Server() { nghttp2_session_del(s_); }
    // The nghttp2 session holds a pointer to this object and is deleted by it, so a copy would
    // share both.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    nghttp2_session* session() { return s_; }

    // Queues the whole answer; the bytes leave with the next produce(). An empty body sends
    // HEADERS with END_STREAM and no DATA frame.
    void respond(std::int32_t id, int status, Fields fields = {}, std::string body = {}) {
        auto nva = block(status, fields);
        if (body.empty()) {
            nghttp2_submit_response(s_, id, nva.data(), nva.size(), nullptr);
            return;
        }
        // nghttp2 reads the body later, during produce(), so it needs an address that lasts. Map
        // nodes don't move when other streams add theirs.
        auto& out = bodies_[id];
        out = {std::move(body), 0};
        nghttp2_data_provider prd{};
        prd.source.ptr = &out;
        prd.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                               nghttp2_data_source* src, void*) -> ssize_t {
            auto& b = *static_cast<Body*>(src->ptr);
            // For a body of 20000 bytes and a `len` of 16384, the first call copies 16384 and the
            // second 3616. The second reaches the end and sets EOF, which puts END_STREAM on that
            // frame.
            const std::size_t n = std::min(len, b.data.size() - b.off);
            std::copy_n(b.data.data() + b.off, n, buf);
            b.off += n;
            if (b.off == b.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        nghttp2_submit_response(s_, id, nva.data(), nva.size(), &prd);
    }
    // A header block that does not end the stream: an informational one, or
    // a final one whose body never comes.
    void headers(std::int32_t id, int status, Fields fields = {}) {
        auto nva = block(status, fields);
        // The flags leave out END_STREAM, so the stream stays open for a later respond() or
        // reset().
        nghttp2_submit_headers(s_, NGHTTP2_FLAG_NONE, id, nullptr, nva.data(), nva.size(), nullptr);
    }
    void reset(std::int32_t id, std::uint32_t code) { nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, code); }
    // `last` is the highest stream id the server says it may have acted on; the client can take
    // those above it as not processed.
    void goaway(std::int32_t last) { nghttp2_submit_goaway(s_, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr, 0); }

    // The hooks run inside this call. A failed ASSERT leaves only this function: the test is
    // marked as failed but goes on.
    void feed(std::string_view bytes) {
        const auto n = nghttp2_session_mem_recv(s_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ASSERT_EQ(n, static_cast<ssize_t>(bytes.size())) << nghttp2_strerror(static_cast<int>(n));
    }
    // Drains what is queued, as far as flow control allows. Each chunk is copied because nghttp2
    // keeps it only until the next call.
    std::string produce() {
        std::string out;
        const std::uint8_t* p = nullptr;
        for (ssize_t n; (n = nghttp2_session_mem_send(s_, &p)) > 0;) out.append(reinterpret_cast<const char*>(p), n);
        return out;
    }

  private:
    struct Body {
        std::string data;
        std::size_t off = 0;
    };

    std::vector<nghttp2_nv> block(int status, Fields& fields) {
        // HTTP/2 wants pseudo-header fields before the others. The insert also has to come before
        // the loop, since `nva` points into the strings of `fields`; the caller keeps those alive
        // until it has submitted.
        fields.insert(fields.begin(), {":status", std::to_string(status)});
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : fields) nva.push_back({u8(n), u8(v), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        return nva;
    }

    void frame_received(const nghttp2_frame& f) {
        // Other frame types must not get as far as the flag test: ACK on SETTINGS and PING is the
        // same bit as END_STREAM.
        if (f.hd.type != NGHTTP2_HEADERS && f.hd.type != NGHTTP2_DATA) return;
        const std::int32_t id = f.hd.stream_id;
        if (f.hd.type == NGHTTP2_DATA) ++requests[id].data_frames;
        // Runs before the END_STREAM test, so a test can answer while the body is still on its
        // way.
        if (f.hd.type == NGHTTP2_HEADERS && on_headers) on_headers(id);
        if ((f.hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return;
        requests[id].ended = true;
        if (on_request)
            on_request(id);
        else
            respond(id, 200, {}, "ok");
    }

    nghttp2_session* s_ = nullptr;
    // Entries stay until the server is destroyed, since nghttp2 may come back for more of a body
    // whenever the window opens.
    std::map<std::int32_t, Body> bodies_;
};

// Carries bytes both ways until neither side has anything to say. Returns what
// the last consume() said (true when none ran); `after` runs after each one.
bool pump(Session& c, Server& srv, std::vector<Finished>& done, const std::function<void()>& after = {}) {
    bool alive = true;
    // The bound turns two sessions that keep answering each other into a failed test instead of
    // one that hangs.
    for (int round = 0; round < 100000; ++round) {
        std::string out;
        c.produce(out);
        if (!out.empty()) srv.feed(out);
        const std::string in = srv.produce();
        if (!in.empty()) {
            // A later round overwrites the result, so a false followed by a true is reported as
            // true.
            alive = c.consume(in, done);
            if (after) after();
        }
        // Both must be silent in the same round. If only the client was, the server's bytes have
        // just been consumed and may have given it something to say, such as a WINDOW_UPDATE.
        if (out.empty() && in.empty()) return alive;
    }
    ADD_FAILURE() << "the sessions never went quiet";
    return alive;
}

// The token is the caller's own name for the request and comes back in Finished. It need not equal
// the stream id.
Outgoing get(std::uint64_t token) {
    Outgoing r;
    r.token = token;
    r.method = "GET";
    r.scheme = "https";
    r.authority = "collector.test";
    r.path = "/v1/events";
    r.user_agent = "quorvel/1.1";
    return r;
}

// The request refers to the caller's bytes, so `body` must outlive the stream; the tests free it
// only after the stream's end is told.
Outgoing post(std::uint64_t token, std::string_view body) {
    Outgoing r = get(token);
    r.method = "POST";
    r.body = body;
    r.send_length = true;
    return r;
}

// Each token must finish exactly once.
std::map<std::uint64_t, Finished> by_token(std::vector<Finished>& done) {
    // emplace() leaves an existing entry alone and returns false, which exposes a token reported
    // twice. The records are moved out and `done` is emptied, ready for the next pump().
    std::map<std::uint64_t, Finished> m;
    for (auto& f : done) EXPECT_TRUE(m.emplace(f.token, std::move(f)).second) << "token " << f.token << " twice";
    done.clear();
    return m;
}

// Starts "aho". Without i / 251 the letters would repeat every 26 bytes, and a chunk displaced by
// a multiple of 26 could go unnoticed. At i = 251 the sum is 1757 + 1, which gives 'q' where the
// plain sequence has 'p'.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Makes a failed comparison print a word instead of a number. EXPECT_EQ compares these pointers,
// not their text, so both sides must come from this function.
const char* how_name(Ending h) {
    switch (h) {
        case Ending::response:
            return "response";
        case Ending::refused:
            return "refused";
        case Ending::unanswered:
            return "unanswered";
        case Ending::failed:
            return "failed";
    }
    return "?";
}

TEST(H2Request, HeadersAndBodyAsTheServerSeesThem) {
    struct Case {
        const char* name;
        std::string method;
        std::string body;
        bool send_length;
        Fields want;  // the server's view, in order
        // 0 means END_STREAM came on the HEADERS frame, without an empty DATA frame after it.
        int want_data_frames;
    };
    const Fields head = {{":method", ""},
                         {":scheme", "https"},
                         {":authority", "collector.test:8443"},
                         {":path", "/v1/events?org=acme"},
                         {"user-agent", "quorvel/1.1"},
                         {"x-api-key", "k1"},
                         {"content-type", "application/json"}};
    // Fills in the method, left empty in `head`, and appends the fields that differ from case to
    // case.
    auto with = [&](std::string method, Fields tail) {
        Fields f = head;
        f[0].second = std::move(method);
        f.insert(f.end(), tail.begin(), tail.end());
        return f;
    };
    // The JSON body is 18 bytes long, hence its content-length. An empty POST still sends a length
    // of 0, while the GET, with send_length false, sends none.
    const std::vector<Case> cases = {
        {"get", "GET", "", false, with("GET", {{"accept-encoding", "gzip"}}), 0},
        {"post", "POST", R"({"event":"Hangup"})", true,
         with("POST", {{"content-length", "18"}, {"accept-encoding", "gzip"}}), 1},
        {"empty post", "POST", "", true, with("POST", {{"content-length", "0"}, {"accept-encoding", "gzip"}}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session client;
        Server server;
        {
            // Everything but the body is only valid during submit().
            std::string method = c.method, scheme = "https", authority = "collector.test:8443",
                        path = "/v1/events?org=acme", agent = "quorvel/1.1";
            // Mixed case, stray spaces and a Connection field go in. The expected list has
            // lower-case names, trimmed values and no Connection, which HTTP/2 forbids.
            const std::vector<std::string> fields = {"X-Api-Key: k1", "Content-Type:  application/json ",
                                                     "Connection: keep-alive"};
            Outgoing r;
            r.token = 7;
            r.method = method;
            r.scheme = scheme;
            r.authority = authority;
            r.path = path;
            r.user_agent = agent;
            r.headers = fields;
            r.body = c.body;
            r.send_length = c.send_length;
            ASSERT_TRUE(client.submit(r));
            // Nothing has been produced yet, so a session that had kept views instead of copies
            // would now send '#' characters. The body is left alone: it belongs to the case and
            // outlives the stream.
            for (auto* s : {&method, &scheme, &authority, &path, &agent}) std::fill(s->begin(), s->end(), '#');
        }
        std::vector<Finished> done;
        pump(client, server, done);
        ASSERT_EQ(server.requests.size(), 1u);
        const auto& got = server.requests.begin()->second;
        // Compares order as well as content.
        EXPECT_EQ(got.headers, c.want);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.data_frames, c.want_data_frames);
        EXPECT_TRUE(got.ended);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].token, 7u);
        EXPECT_EQ(done[0].how, Ending::response);
        EXPECT_EQ(done[0].status, 200);
        EXPECT_EQ(done[0].body, "ok");
    }
}

TEST(H2Session, SettingsOpenTheWindowsWeAskFor) {
    Session client(SessionSettings{300000, 5u << 20});
    Server server;
    std::vector<Finished> done;
    pump(client, server, done);
    nghttp2_session* s = server.session();
    // The protocol's default is 1, so a 0 here must have come from the client's SETTINGS.
    EXPECT_EQ(nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_ENABLE_PUSH), 0u);
    EXPECT_EQ(nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 300000u);
    // SETTINGS can't change the connection's window, which starts at 65535. To reach 5242880 the
    // client must have sent a WINDOW_UPDATE of 5177345.
    EXPECT_EQ(nghttp2_session_get_remote_window_size(s), 5 << 20);
}

TEST(H2Session, ManyStreamsLeaveInOneBuffer) {
    Session client;
    Server server;
    std::vector<Finished> done;
    pump(client, server, done);  // SETTINGS both ways

    constexpr int n = 60;
    std::vector<std::string> bodies;
    // The list is complete before the first submit(), because a later push_back could move strings
    // that a request refers to.
    for (int i = 0; i < n; ++i) bodies.push_back("event " + std::to_string(i));
    for (int i = 0; i < n; ++i) ASSERT_TRUE(client.submit(post(i, bodies[i])));
    EXPECT_EQ(client.open_streams(), std::size_t{n});
    EXPECT_TRUE(client.wants_write());
    std::string out;
    client.produce(out);
    std::string more;
    // A second call finds nothing, so the first one wrote all 60 requests.
    client.produce(more);
    EXPECT_TRUE(more.empty());
    EXPECT_FALSE(client.wants_write());

    // Each answer echoes its request's body, so an answer handed to the wrong stream would show.
    server.on_request = [&](std::int32_t id) { server.respond(id, 202, {}, server.requests[id].body); };
    server.feed(out);
    ASSERT_EQ(server.requests.size(), std::size_t{n});
    for (const auto& [id, r] : server.requests) EXPECT_TRUE(r.ended) << id;

    pump(client, server, done);
    auto got = by_token(done);
    ASSERT_EQ(got.size(), std::size_t{n});
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(got[i].how, Ending::response);
        EXPECT_EQ(got[i].status, 202);
        EXPECT_EQ(got[i].body, bodies[i]);
    }
    EXPECT_EQ(client.open_streams(), 0u);
}

TEST(H2Session, ConcurrencyFollowsTheServersLimit) {
    {
        SCOPED_TRACE("before the server's SETTINGS: 100");
        Session client;
        int submitted = 0;
        // The bound of 1000 keeps the loop finite should can_submit() never turn false.
        for (; client.can_submit() && submitted < 1000; ++submitted) ASSERT_TRUE(client.submit(get(submitted)));
        EXPECT_EQ(submitted, 100);
        EXPECT_FALSE(client.submit(get(100)));
        EXPECT_EQ(client.open_streams(), 100u);
    }
    SCOPED_TRACE("SETTINGS_MAX_CONCURRENT_STREAMS 2");
    Session client;
    Server server({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 2}});
    server.on_request = [](std::int32_t) {};  // answers wait
    std::vector<Finished> done;
    // The client has to read the SETTINGS first; until then it would go by the 100 checked above.
    pump(client, server, done);
    ASSERT_TRUE(client.submit(get(1)));
    ASSERT_TRUE(client.can_submit());
    ASSERT_TRUE(client.submit(get(2)));
    EXPECT_FALSE(client.can_submit());
    EXPECT_FALSE(client.submit(get(3)));
    pump(client, server, done);
    EXPECT_TRUE(done.empty());
    EXPECT_FALSE(client.can_submit());

    // Stream 1 is the first request. Its end frees one of the two slots, which request 3 then
    // takes.
    server.respond(1, 204);
    pump(client, server, done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].token, 1u);
    EXPECT_EQ(client.open_streams(), 1u);
    EXPECT_TRUE(client.can_submit());
    EXPECT_TRUE(client.submit(get(3)));
    EXPECT_FALSE(client.can_submit());
}

TEST(H2Session, BodiesBeyondTheWindowsFlowBothWays) {
    Session client;
    Server server;
    // The upload is 204800 bytes against the server's default window of 65535, so it can finish
    // only if the session resumes after WINDOW_UPDATE frames.
    const std::string up = pattern(200 << 10), down = pattern(2 << 20);
    server.on_request = [&](std::int32_t id) { server.respond(id, 200, {}, down); };
    ASSERT_TRUE(client.submit(post(1, up)));
    std::vector<Finished> done;
    pump(client, server, done);
    // Compared with == inside EXPECT_TRUE, so that a failure prints a size and not the whole body.
    EXPECT_TRUE(server.requests[1].body == up) << server.requests[1].body.size() << " bytes arrived";
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].how, Ending::response);
    EXPECT_TRUE(done[0].body == down) << done[0].body.size() << " bytes arrived";
}

TEST(H2Session, AnAnswerBeforeTheWholeBodyStopsTheBody) {
    Session client;
    Server server;
    // Answers on the HEADERS alone, with END_STREAM, while most of the 1 MiB body is still unsent.
    server.on_headers = [&](std::int32_t id) { server.respond(id, 413); };
    server.on_request = [](std::int32_t) {};
    // The caller frees the body as soon as the stream has finished.
    auto body = std::make_unique<std::string>(pattern(1 << 20));
    ASSERT_TRUE(client.submit(post(1, *body)));
    std::vector<Finished> done;
    // Runs after each consume(), so the body goes as soon as the end is told. A session that read
    // from it in a later round would be reading freed memory.
    pump(client, server, done, [&] {
        if (!done.empty()) body.reset();
    });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].how, Ending::response);
    EXPECT_EQ(done[0].status, 413);
    // The client gives up its unsent half with RST_STREAM instead of sending the rest.
    EXPECT_EQ(server.requests[1].closed_with, NGHTTP2_CANCEL);
    EXPECT_LT(server.requests[1].body.size(), std::size_t{1} << 20);
    EXPECT_EQ(client.open_streams(), 0u);
}

TEST(H2Session, ResetEndsOnlyThatStream) {
    struct Case {
        std::uint32_t code;
        bool headers_first;
        Ending how;
        int status;
        const char* error;
    };
    // Even NO_ERROR counts as a failure here, because the 200 had come but its body had not ended.
    // The status received before the reset is kept.
    const Case cases[] = {
        {NGHTTP2_REFUSED_STREAM, false, Ending::refused, 0, "REFUSED_STREAM"},
        {NGHTTP2_CANCEL, false, Ending::failed, 0, "CANCEL"},
        {NGHTTP2_INTERNAL_ERROR, true, Ending::failed, 200, "INTERNAL_ERROR"},
        {NGHTTP2_NO_ERROR, true, Ending::failed, 200, "NO_ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(nghttp2_http2_strerror(c.code));
        Session client;
        Server server;
        // Stream 3 gets no complete answer, so it is still open when the reset comes.
        server.on_request = [&](std::int32_t id) {
            if (id != 3) return server.respond(id, 200, {}, "fine");
            if (c.headers_first) server.headers(id, 200);
        };
        for (std::uint64_t t : {1, 3, 5}) ASSERT_TRUE(client.submit(get(t)));
        std::vector<Finished> done;
        pump(client, server, done);
        // Queued after a full pump(), so the client has already read the 200 in the cases that
        // send one.
        server.reset(3, c.code);
        // True means the connection survived: a reset concerns its stream alone.
        EXPECT_TRUE(pump(client, server, done));
        auto got = by_token(done);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(how_name(got[3].how), how_name(c.how));
        EXPECT_EQ(got[3].status, c.status);
        EXPECT_NE(got[3].error.find(c.error), std::string::npos) << got[3].error;
        for (std::uint64_t t : {1, 5}) {
            EXPECT_EQ(got[t].how, Ending::response);
            EXPECT_EQ(got[t].body, "fine");
        }
        EXPECT_TRUE(client.can_submit());
    }
}

TEST(H2Session, CancelEndsOneStream) {
    for (bool written : {false, true}) {
        SCOPED_TRACE(written ? "after its HEADERS went out" : "before its HEADERS went out");
        Session client;
        Server server;
        server.on_request = [&](std::int32_t id) {
            if (id != 3) server.respond(id, 200, {}, "fine");
        };
        // 307200 bytes exceed the server's 65535-byte window, so part of the body is still unsent
        // when the stream is cancelled after its HEADERS.
        auto body = std::make_unique<std::string>(pattern(300 << 10));
        ASSERT_TRUE(client.submit(post(1, "a")));
        ASSERT_TRUE(client.submit(post(3, *body)));
        std::vector<Finished> done;
        // The bytes go one way only. The server's answer to stream 1 stays queued until the pump()
        // below.
        if (written) {
            std::string out;
            client.produce(out);
            server.feed(out);
        }
        // Its end is told at once, not with whatever the server sends next
        // (which may be nothing for a long time).
        EXPECT_TRUE(client.cancel(3, done));
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].token, 3u);
        EXPECT_EQ(how_name(done[0].how), how_name(Ending::failed));
        EXPECT_EQ(done[0].error, "cancelled");
        // A finished token and an unknown one are both turned down. The count of two records
        // further down shows that neither added one.
        EXPECT_FALSE(client.cancel(3, done));
        EXPECT_FALSE(client.cancel(99, done));
        body.reset();  // no longer read from
        EXPECT_EQ(client.open_streams(), 1u);
        pump(client, server, done);
        auto got = by_token(done);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].how, Ending::response);
        // A stream the server knows must be reset with CANCEL. One that was never written leaves
        // no trace, checked with count() because operator[] would create the entry.
        if (written) {
            EXPECT_EQ(server.requests[3].closed_with, NGHTTP2_CANCEL);
            EXPECT_FALSE(server.requests[3].ended);
        } else {
            EXPECT_EQ(server.requests.count(3), 0u);
        }
        EXPECT_EQ(client.open_streams(), 0u);
    }
}

TEST(H2Session, MalformedResponseFailsTheStreamAtOnce) {
    Session client;
    Server server;
    // A connection-specific field makes an HTTP/2 response malformed.
    server.on_request = [&](std::int32_t id) { server.respond(id, 200, {{"connection", "close"}}, "x"); };
    ASSERT_TRUE(client.submit(get(1)));
    std::string out;
    client.produce(out);
    server.feed(out);
    std::vector<Finished> done;
    // Done by hand, since pump() would let the client write its reset before the check. True: a
    // malformed response breaks its stream, not the connection.
    EXPECT_TRUE(client.consume(server.produce(), done));
    // Known before nghttp2 has written its RST_STREAM.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].how, Ending::failed);
    EXPECT_FALSE(done[0].error.empty());
    pump(client, server, done);
    // The stream's actual closing, after the reset is written, must not be reported again.
    EXPECT_EQ(done.size(), 1u);
}

TEST(H2Session, GoawayRefusesWhatTheServerDidNotTake) {
    Session client;
    Server server;
    server.on_request = [](std::int32_t) {};
    for (std::uint64_t t : {1, 3, 5, 7}) ASSERT_TRUE(client.submit(get(t)));
    std::vector<Finished> done;
    pump(client, server, done);
    ASSERT_EQ(server.requests.size(), 4u);

    // Streams 1 and 3 are covered by the GOAWAY; 5 and 7 lie above it and were not taken.
    server.goaway(3);
    server.respond(1, 200, {}, "one");
    const std::string in = server.produce();
    // Queued before the GOAWAY is read, never written.
    ASSERT_TRUE(client.submit(get(9)));
    EXPECT_TRUE(client.consume(in, done));  // stream 3 is still owed an answer
    EXPECT_TRUE(client.goaway_received());
    EXPECT_FALSE(client.can_submit());
    // A submit() that returns false leaves no Finished record: there are four below, for 1, 5, 7
    // and 9, and none for 11.
    EXPECT_FALSE(client.submit(get(11)));
    auto got = by_token(done);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].how, Ending::response);
    EXPECT_EQ(got[1].body, "one");
    for (std::uint64_t t : {5, 7, 9}) {
        EXPECT_EQ(how_name(got[t].how), how_name(Ending::refused)) << t;
        EXPECT_FALSE(got[t].error.empty());
    }
    EXPECT_EQ(client.open_streams(), 1u);

    server.respond(3, 200, {}, "three");
    // After a GOAWAY the session lasts until its last open stream ends. That was stream 3, so
    // consume() now returns false.
    EXPECT_FALSE(pump(client, server, done));
    got = by_token(done);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[3].how, Ending::response);
    EXPECT_EQ(got[3].body, "three");
    EXPECT_EQ(server.requests.count(9), 0u);
    EXPECT_EQ(client.open_streams(), 0u);
}

TEST(H2Session, FailAllTellsUnansweredFromFailed) {
    Session client;
    Server server;
    // Leaves the streams in three states: 1 complete, 3 with a status but no end, 5 without an
    // answer.
    server.on_request = [&](std::int32_t id) {
        if (id == 1) server.respond(id, 200, {}, "done");
        if (id == 3) server.headers(id, 200);  // the body never comes
    };
    for (std::uint64_t t : {1, 3, 5}) ASSERT_TRUE(client.submit(get(t)));
    std::vector<Finished> done;
    pump(client, server, done);
    ASSERT_EQ(done.size(), 1u);
    ASSERT_TRUE(client.submit(get(7)));  // never written

    done.clear();
    client.fail_all("connection reset by peer", done);
    auto got = by_token(done);
    ASSERT_EQ(got.size(), 3u);
    // What decides is whether a response had begun: stream 3 had its 200, while 5 was sent without
    // an answer and 7 never left the client.
    EXPECT_EQ(how_name(got[3].how), how_name(Ending::failed));
    EXPECT_EQ(got[3].status, 200);
    for (std::uint64_t t : {5, 7}) EXPECT_EQ(how_name(got[t].how), how_name(Ending::unanswered)) << t;
    for (auto& [t, f] : got) EXPECT_EQ(f.error, "connection reset by peer") << t;
    EXPECT_EQ(client.open_streams(), 0u);
    // No stream is open any more, yet the session takes no new ones after fail_all().
    EXPECT_FALSE(client.can_submit());
}

TEST(H2Session, ResponseBodyLimits) {
    struct Case {
        const char* name;
        std::size_t size;
        bool keep_body;
        Ending how;
    };
    // The limit is 1000 bytes and includes the 1000th. It applies to kept bodies only: 3 MiB that
    // are dropped still end as a response, with an empty body.
    const Case cases[] = {
        {"at the limit", 1000, true, Ending::response},
        {"one byte over", 1001, true, Ending::failed},
        {"far over, across frames", 3 << 20, true, Ending::failed},
        {"far over, dropped", 3 << 20, false, Ending::response},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session client;
        Server server;
        const std::string big = pattern(c.size);
        // Only the first request gets the big body. The second, on stream 3, shows that the
        // connection still works.
        server.on_request = [&](std::int32_t id) { server.respond(id, 200, {}, id == 1 ? big : "after"); };
        Outgoing r = get(1);
        r.max_body = 1000;
        r.keep_body = c.keep_body;
        ASSERT_TRUE(client.submit(r));
        std::vector<Finished> done;
        pump(client, server, done);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(how_name(done[0].how), how_name(c.how));
        if (c.how == Ending::failed) {
            EXPECT_EQ(done[0].error, "response too large");
            // A server still sending is told to stop.
            if (c.size > 1u << 20) {
                EXPECT_EQ(server.requests[1].closed_with, NGHTTP2_CANCEL);
            }
        } else {
            EXPECT_EQ(done[0].body, c.keep_body ? big : "");
        }
        // The connection carries on.
        done.clear();
        ASSERT_TRUE(client.submit(get(2)));
        pump(client, server, done);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].body, "after");
    }
}

TEST(H2Session, GzipAndLocationComeFromTheFinalHeaderBlock) {
    struct Case {
        const char* name;
        // The 1xx status sent ahead of the final answer, if there is one.
        std::optional<int> informational;
        Fields informational_fields;
        int status;
        Fields fields;
        bool gzip;
        std::string location;
    };
    // One after another on one connection, so a stream's leftovers would show
    // in the next.
    const Case cases[] = {
        {"gzip", {}, {}, 200, {{"content-encoding", "gzip"}}, true, ""},
        {"none", {}, {}, 200, {}, false, ""},
        {"mixed case", {}, {}, 500, {{"content-encoding", "GZip"}}, true, ""},
        {"other coding", {}, {}, 200, {{"content-encoding", "br"}}, false, ""},
        // The rule HTTP/1.1 answers are read by: gzip (or x-gzip) the one
        // coding, identity aside, over every field of the name.
        {"x-gzip", {}, {}, 200, {{"content-encoding", "x-gzip"}}, true, ""},
        {"a list with identity", {}, {}, 200, {{"content-encoding", "identity, gzip"}}, true, ""},
        {"gzip then another", {}, {}, 200, {{"content-encoding", "gzip, br"}}, false, ""},
        {"in two fields", {}, {}, 200, {{"content-encoding", "br"}, {"content-encoding", "gzip"}}, false, ""},
        {"redirect", {}, {}, 307, {{"location", "/v2/events"}}, false, "/v2/events"},
        {"not a redirect", {}, {}, 201, {{"location", "/v2/events/1"}}, false, ""},
        {"only in a 103", 103, {{"content-encoding", "gzip"}, {"location", "/early"}}, 200, {}, false, ""},
        {"after a 100", 100, {}, 201, {{"content-encoding", "gzip"}}, true, ""},
    };
    Session client;
    Server server;
    // The hook is set once for the whole connection, so it finds the case in hand through this
    // pointer, which must be set before each pump().
    const Case* current = nullptr;
    server.on_request = [&](std::int32_t id) {
        // Both blocks go out on the same stream, the informational one first; respond() then sends
        // the final one.
        if (current->informational) server.headers(id, *current->informational, current->informational_fields);
        server.respond(id, current->status, current->fields, "body");
    };
    std::uint64_t token = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        ASSERT_TRUE(client.submit(get(++token)));
        std::vector<Finished> done;
        pump(client, server, done);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].how, Ending::response);
        EXPECT_EQ(done[0].status, c.status);
        // The body is plain text in each case and must come back unchanged: the session reports
        // the coding but does not decode.
        EXPECT_EQ(done[0].gzip, c.gzip);
        EXPECT_EQ(done[0].location, c.location);
        EXPECT_EQ(done[0].body, "body");
    }
}

TEST(H2Session, GarbageFromTheServerEndsTheSession) {
    // The same bytes are tried as the server's first and after a proper exchange of SETTINGS.
    for (bool settled : {false, true}) {
        SCOPED_TRACE(settled ? "after SETTINGS" : "instead of SETTINGS");
        Session client;
        Server server;
        std::vector<Finished> done;
        if (settled) pump(client, server, done);
        ASSERT_TRUE(client.submit(get(1)));
        std::string out;
        client.produce(out);
        // Read as a frame header, the first three bytes, "HTT", give a length of 4740180, far over
        // HTTP/2's default limit of 16384.
        EXPECT_FALSE(client.consume("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", done));
        // consume() reports the broken session but finishes no stream. The caller ends them with
        // fail_all(), which also supplies the error text.
        EXPECT_TRUE(done.empty());
        EXPECT_FALSE(client.can_submit());
        client.fail_all("protocol error", done);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(how_name(done[0].how), how_name(Ending::unanswered));
    }
}

}  // namespace
}  // namespace quorvel::http::h2
