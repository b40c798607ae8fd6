#include "lib/http/h2.hpp"

#include "lib/http/recycler.hpp"
#include "lib/text/ascii.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace quorvel::http::h2 {

namespace {

using text::iequals;
using text::trim;

// Fields that belong to one HTTP/1.1 hop. A request carrying them is
// malformed in HTTP/2 (RFC 9113 8.2.2) and the server would reset it, so the
// caller's HTTP/1.1 habits are dropped here.
bool connection_specific(std::string_view name, std::string_view value) {
    if (iequals(name, "te")) return !iequals(value, "trailers");
    return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "proxy-connection") ||
           iequals(name, "transfer-encoding") || iequals(name, "upgrade");
}

std::uint8_t* bytes(std::string_view s) {
    // nghttp2 reads through these pointers and never writes; "" keeps an empty
    // view from handing it a null pointer to copy from.
    return reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.empty() ? "" : s.data()));
}

// `name` must be a literal: nghttp2 keeps the pointer until the frame is sent.
nghttp2_nv static_name(std::string_view name, std::string_view value) {
    return {bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME};
}

std::string closed_error(std::uint32_t code) {
    return std::string("HTTP/2 stream closed with ") + nghttp2_http2_strerror(code);
}

// nghttp2's blocks of a session that wait for reuse: what a hundred
// requests in flight hold (a dozen blocks each). Under AddressSanitizer
// (g++ says so with a macro, clang with a feature) none wait, so that every
// block's use after its end is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_UNDER_ASAN 1
#endif
#endif
#if defined(QUORVEL_UNDER_ASAN)
constexpr std::size_t kKeptBlockBytes = 0;
#else
constexpr std::size_t kKeptBlockBytes = 512 * 1024;
#endif

nghttp2_mem memory_of(Recycler& r) {
    nghttp2_mem m{};
    m.mem_user_data = &r;
    m.malloc = [](std::size_t size, void* r) { return static_cast<Recycler*>(r)->malloc(size); };
    m.free = [](void* p, void* r) { static_cast<Recycler*>(r)->free(p); };
    m.calloc = [](std::size_t n, std::size_t size, void* r) { return static_cast<Recycler*>(r)->calloc(n, size); };
    m.realloc = [](void* p, std::size_t size, void* r) { return static_cast<Recycler*>(r)->realloc(p, size); };
    return m;
}

std::int32_t window(std::uint32_t size) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(size, NGHTTP2_MAX_WINDOW_SIZE));
}

}  // namespace

struct Session::Impl {
    // One request in flight. nghttp2 holds its address as the stream user
    // data (and as the body's data source), so it is recycled only once
    // nghttp2 has let go of the stream.
    struct Stream {
        std::uint64_t token = 0;
        std::int32_t id = 0;
        std::string_view body;
        std::size_t sent = 0;
        std::size_t max_body = 0;
        std::size_t max_drained = 0;
        std::size_t drained = 0;  // body bytes dropped
        std::string received;
        std::string location;
        std::string retry_after;
        int status = 0;
        bool keep_body = true;
        bool in_use = false;
        bool body_done = false;    // every request byte is with nghttp2
        bool answered = false;     // a header block arrived, 1xx included
        bool final_block = false;  // the header block being read is the final response's
        ContentCoding coding;
        bool reported = false;  // its Finished is out; waiting for nghttp2 to let go
    };

    // nghttp2 allocates a dozen blocks for every request: they come from
    // here, and are reused, rather than from the heap each time.
    Recycler blocks{kKeptBlockBytes};
    nghttp2_session* session = nullptr;
    std::vector<std::unique_ptr<Stream>> streams;  // every one made, in use or spare
    std::vector<Stream*> spare;
    std::vector<nghttp2_nv> nva;
    // Streams that ended outside consume() wait here for the next consume()
    // or fail_all().
    std::vector<Finished> pending;
    std::vector<Finished>* sink = nullptr;
    std::size_t open = 0;
    std::int32_t goaway_last = 0;
    bool goaway = false;
    bool broken = false;
    bool dying = false;

    explicit Impl(SessionSettings settings);
    ~Impl();

    Stream* acquire();
    void release(Stream& st);
    Stream* stream(std::int32_t id) { return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id)); }
    Stream* find(std::int32_t id) {
        for (auto& st : streams)
            if (st->in_use && st->id == id) return st.get();
        return nullptr;
    }
    void report(Stream& st, Ending how, std::string error);
    // Ends a stream nghttp2 is still carrying: its Finished goes out now, and
    // a RST_STREAM stops whichever side is still sending.
    void cancel(Stream& st, Ending how, std::string error);
    void refuse_unsent(std::int32_t last_stream_id);

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*);
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self);
    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                             void* self);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int error, void* self);
    static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error, void* self);
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self);
};

Session::Impl::Impl(SessionSettings settings) {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, on_invalid_frame);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, on_frame_not_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);

    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
        nghttp2_session_callbacks_del(cbs);
        throw std::bad_alloc();
    }
    // Until the server's SETTINGS say otherwise, a burst of requests on a new
    // connection must not exceed what servers commonly allow.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 100);

    nghttp2_mem mem = memory_of(blocks);
    const int rv = nghttp2_session_client_new3(&session, cbs, this, opt, &mem);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) throw std::bad_alloc();

    const nghttp2_settings_entry ours[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(window(settings.stream_window))},
    };
    if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, ours, std::size(ours)) != 0 ||
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, window(settings.connection_window)) != 0) {
        nghttp2_session_del(session);
        throw std::runtime_error("nghttp2: cannot queue the client SETTINGS");
    }
}

Session::Impl::~Impl() {
    dying = true;
    nghttp2_session_del(session);
}

Session::Impl::Stream* Session::Impl::acquire() {
    if (spare.empty()) {
        streams.push_back(std::make_unique<Stream>());
        spare.push_back(streams.back().get());
    }
    Stream* st = spare.back();
    spare.pop_back();
    st->in_use = true;
    return st;
}

void Session::Impl::release(Stream& st) {
    // The body buffer goes too: a response cut off near max_body must not
    // leave its capacity held by a spare.
    st = Stream{};
    spare.push_back(&st);
}

void Session::Impl::report(Stream& st, Ending how, std::string error) {
    Finished f;
    f.token = st.token;
    f.how = how;
    f.status = st.status;
    f.gzip = st.coding.gzip();
    f.location = std::move(st.location);
    f.retry_after = std::move(st.retry_after);
    if (how == Ending::response) f.body = std::move(st.received);
    f.error = std::move(error);
    st.reported = true;
    // The caller may free the body once it has the Finished.
    st.body = {};
    st.sent = 0;
    --open;
    (sink != nullptr ? *sink : pending).push_back(std::move(f));
}

void Session::Impl::cancel(Stream& st, Ending how, std::string error) {
    const bool still_sending = !st.body_done;
    report(st, how, std::move(error));
    if (still_sending || how != Ending::response)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
}

void Session::Impl::refuse_unsent(std::int32_t last_stream_id) {
    // Requests still queued in nghttp2 will never leave after a GOAWAY; they
    // are refused now rather than at the next produce(), which might never
    // come. The RST_STREAM drops them from nghttp2's queue.
    for (auto& st : streams) {
        if (!st->in_use || st->reported || st->id <= last_stream_id) continue;
        if (nghttp2_session_find_stream(session, st->id) != nullptr) continue;
        report(*st, Ending::refused, "not sent: the server sent GOAWAY");
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    }
}

ssize_t Session::Impl::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, st->body.size() - st->sent);
    if (n != 0) std::memcpy(buf, st->body.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        st->body_done = true;
    }
    return static_cast<ssize_t>(n);
}

int Session::Impl::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& s = *static_cast<Impl*>(self);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* st = s.stream(frame->hd.stream_id);
    if (st == nullptr) return 0;
    st->answered = true;
    st->final_block = false;
    return 0;
}

int Session::Impl::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                             std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                             void* self) {
    auto& s = *static_cast<Impl*>(self);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* st = s.stream(frame->hd.stream_id);
    if (st == nullptr || st->reported) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
        int code = 0;
        std::from_chars(v.data(), v.data() + v.size(), code);
        // An informational (1xx) block says nothing about the response.
        if (code >= 200 && st->status == 0) {
            st->status = code;
            st->final_block = true;
        }
    } else if (!st->final_block) {
        return 0;
    } else if (n == "content-encoding") {
        st->coding.add(v);
    } else if (n == "location" && st->location.empty() && is_redirect(st->status)) {
        st->location.assign(v);
    } else if (n == "retry-after" && st->retry_after.empty() && has_retry_after(st->status)) {
        st->retry_after.assign(v);
    }
    return 0;
}

int Session::Impl::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                 std::size_t len, void* self) {
    auto& s = *static_cast<Impl*>(self);
    Stream* st = s.stream(id);
    if (st == nullptr || st->reported) return 0;
    if (!st->keep_body) {
        st->drained += len;
        if (st->drained > st->max_drained) {
            // Its head is what the caller reads: the rest is not waited for.
            s.report(*st, Ending::response, {});
            nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        }
        return 0;
    }
    if (len > st->max_body - st->received.size()) {
        s.cancel(*st, Ending::failed, "response too large");
        return 0;
    }
    st->received.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int Session::Impl::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& s = *static_cast<Impl*>(self);
    switch (frame->hd.type) {
        case NGHTTP2_GOAWAY:
            s.goaway = true;
            s.goaway_last = frame->goaway.last_stream_id;
            s.refuse_unsent(frame->goaway.last_stream_id);
            break;
        case NGHTTP2_HEADERS:
        case NGHTTP2_DATA: {
            if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) break;
            Stream* st = s.stream(frame->hd.stream_id);
            // Reported as soon as the server is done, even while our body is still
            // going out: a server may answer before reading all of it.
            if (st != nullptr && !st->reported && st->status >= 200) s.cancel(*st, Ending::response, {});
            break;
        }
        default:
            break;
    }
    return 0;
}

int Session::Impl::on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int error, void* self) {
    auto& s = *static_cast<Impl*>(self);
    if (frame->hd.stream_id == 0) return 0;
    // nghttp2 resets the stream itself, but its close comes only when that
    // RST_STREAM is written; the caller hears of it now.
    Stream* st = s.stream(frame->hd.stream_id);
    if (st != nullptr && !st->reported)
        s.report(*st, Ending::failed, std::string("malformed response: ") + nghttp2_strerror(error));
    return 0;
}

int Session::Impl::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error, void* self) {
    auto& s = *static_cast<Impl*>(self);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // The request never left; when nghttp2 had not opened its stream, no
    // close callback follows, so the stream is let go of here.
    Stream* st = s.find(frame->hd.stream_id);
    if (st == nullptr || nghttp2_session_find_stream(s.session, st->id) != nullptr) return 0;
    if (!st->reported) s.report(*st, Ending::refused, std::string("not sent: ") + nghttp2_strerror(error));
    s.release(*st);
    return 0;
}

int Session::Impl::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self) {
    auto& s = *static_cast<Impl*>(self);
    if (s.dying) return 0;
    Stream* st = s.stream(id);
    if (st == nullptr) return 0;
    if (!st->reported) {
        if (code == NGHTTP2_REFUSED_STREAM)
            s.report(*st, Ending::refused,
                     s.goaway && id > s.goaway_last ? "not processed: above the last stream id of the server's GOAWAY"
                                                    : closed_error(code));
        else
            s.report(*st, Ending::failed, closed_error(code));
    }
    s.release(*st);
    return 0;
}

Session::Session(SessionSettings settings) : impl_(new Impl(settings)) {}

Session::~Session() { delete impl_; }

bool Session::can_submit() const {
    const Impl& s = *impl_;
    if (s.broken || s.goaway || nghttp2_session_check_request_allowed(s.session) == 0) return false;
    return s.open < nghttp2_session_get_remote_settings(s.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

std::size_t Session::open_streams() const { return impl_->open; }

bool Session::submit(const Outgoing& request) {
    if (!can_submit()) return false;
    Impl& s = *impl_;

    // Only the literal names outlive this call; every value is copied by
    // nghttp2, as are the caller's names (which it lower-cases while copying).
    auto& nva = s.nva;
    nva.clear();
    nva.push_back(static_name(":method", request.method));
    nva.push_back(static_name(":scheme", request.scheme));
    nva.push_back(static_name(":authority", request.authority));
    nva.push_back(static_name(":path", request.path));
    if (!request.user_agent.empty()) nva.push_back(static_name("user-agent", request.user_agent));
    for (const std::string& h : request.headers) {
        const std::size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view name = trim(std::string_view(h).substr(0, colon));
        const std::string_view value = trim(std::string_view(h).substr(colon + 1));
        if (name.empty() || connection_specific(name, value)) continue;
        nva.push_back({bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    char length[24];
    if (request.send_length) {
        const auto end = std::to_chars(length, length + sizeof length, request.body.size()).ptr;
        nva.push_back(static_name("content-length", {length, static_cast<std::size_t>(end - length)}));
    }
    nva.push_back(
        {bytes("accept-encoding"), bytes("gzip"), 15, 4, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});

    Impl::Stream* st = s.acquire();
    st->token = request.token;
    st->body = request.body;
    st->body_done = request.body.empty();
    st->keep_body = request.keep_body;
    st->max_body = request.max_body;
    st->max_drained = request.max_drained;

    nghttp2_data_provider provider{};
    provider.source.ptr = st;
    provider.read_callback = Impl::read_body;
    // Without a provider the HEADERS frame carries END_STREAM: no DATA frame.
    const std::int32_t id = nghttp2_submit_request(s.session, nullptr, nva.data(), nva.size(),
                                                   request.body.empty() ? nullptr : &provider, st);
    if (id < 0) {
        s.release(*st);
        return false;
    }
    st->id = id;
    ++s.open;
    return true;
}

bool Session::cancel(std::uint64_t token, std::vector<Finished>& done) {
    Impl& s = *impl_;
    if (s.broken) return false;
    for (auto& st : s.streams) {
        if (!st->in_use || st->reported || st->token != token) continue;
        s.sink = &done;
        s.cancel(*st, Ending::failed, "cancelled");
        s.sink = nullptr;
        return true;
    }
    return false;
}

void Session::produce(std::string& out) {
    Impl& s = *impl_;
    if (s.broken) return;
    for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(s.session, &data);
        if (n < 0) {
            s.broken = true;
            return;
        }
        if (n == 0) return;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
}

bool Session::wants_write() const { return !impl_->broken && nghttp2_session_want_write(impl_->session) != 0; }

bool Session::consume(std::string_view in, std::vector<Finished>& done) {
    Impl& s = *impl_;
    for (auto& f : s.pending) done.push_back(std::move(f));
    s.pending.clear();
    if (s.broken) return false;
    s.sink = &done;
    const ssize_t rv = nghttp2_session_mem_recv(s.session, reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
    s.sink = nullptr;
    if (rv < 0) {
        s.broken = true;
        return false;
    }
    // After a protocol error nghttp2 queues its GOAWAY and keeps reading until
    // that is written, yet nothing more can come of the connection. It shows
    // as new requests being refused although no GOAWAY came in and stream ids
    // are left (we never send a GOAWAY of our own).
    const bool terminating = nghttp2_session_check_request_allowed(s.session) == 0 && !s.goaway &&
                             nghttp2_session_get_next_stream_id(s.session) <=
                                 static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    // Once a GOAWAY has come and no stream is left, nghttp2 stops reading.
    return !terminating && nghttp2_session_want_read(s.session) != 0;
}

void Session::fail_all(std::string_view why, std::vector<Finished>& done) {
    Impl& s = *impl_;
    for (auto& f : s.pending) done.push_back(std::move(f));
    s.pending.clear();
    s.sink = &done;
    for (auto& st : s.streams) {
        if (!st->in_use || st->reported) continue;
        s.report(*st, st->answered ? Ending::failed : Ending::unanswered, std::string(why));
    }
    s.sink = nullptr;
    // nghttp2 still holds the streams; they are freed with the session.
    s.broken = true;
}

bool Session::goaway_received() const { return impl_->goaway; }

}  // namespace quorvel::http::h2
