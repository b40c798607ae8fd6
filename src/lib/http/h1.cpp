#include "lib/http/h1.hpp"

namespace quorvel::http::h1 {

void Session::submit(const Outgoing& request, std::string& out) {
    token_ = request.token;
    in_flight_ = true;
    unsent_ = true;
    write_request(out, request.head);
    out += request.body;
    reader_.begin(request.head.method == "HEAD", request.keep_body);
}

bool Session::consume(std::string_view in, std::vector<Finished>& done) {
    while (!in.empty()) {
        // Bytes nobody asked for (a 408, a stray answer): the connection
        // can no longer be trusted with a request.
        if (!in_flight_) return end("unexpected data from the server");
        in.remove_prefix(reader_.feed(in));
        if (reader_.failed()) {
            finish(done, Ending::failed);
            done.back().error = reader_.error();
            return end("malformed response");
        }
        if (!reader_.done()) continue;
        finish(done, Ending::response);
        // An answer that came while the body was still going out (a 413 to
        // a large POST): the server reads the rest of the body as whatever
        // it is, and a next request would follow it.
        if (!reader_.keep_alive() || !in.empty() || unsent_) return end("connection not reusable");
    }
    return true;
}

void Session::closed(Close how, std::string_view why, std::vector<Finished>& done) {
    ended_ = true;
    if (!in_flight_) return;
    if (!reader_.started()) {
        finish(done, Ending::unanswered);
        done.back().error = how == Close::broken ? why : "Empty reply from server";
        return;
    }
    // Only the server's own end says where a body that runs to the close
    // ends; a failure of the connection cuts it wherever it stood.
    if (how != Close::broken || !reader_.runs_to_close()) reader_.finish_eof(how == Close::cut);
    if (reader_.done()) {
        finish(done, Ending::response);
        return;
    }
    finish(done, Ending::failed);
    done.back().error = reader_.failed() ? std::string_view(reader_.error()) : why;
}

void Session::finish(std::vector<Finished>& done, Ending how) {
    in_flight_ = false;
    Finished& f = done.emplace_back();
    f.token = token_;
    f.how = how;
    if (how != Ending::response) return;
    f.status = reader_.status();
    f.gzip = reader_.gzip();
    f.body = std::move(reader_.body());
    if (is_redirect(f.status))
        if (auto where = reader_.header("location")) f.location = *where;
    if (has_retry_after(f.status))
        if (auto wait = reader_.header("retry-after")) f.retry_after = *wait;
}

bool Session::end(const char* why) {
    ended_ = true;
    why_ = why;
    return false;
}

}  // namespace quorvel::http::h1
