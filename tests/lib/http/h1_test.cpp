#include "lib/http/h1.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::http::h1 {
namespace {

// One connection's session, a request on it, and what it let go of.
struct Wire {
    Session session;
    std::string out;
    std::vector<Finished> done;

    explicit Wire(std::string_view method, std::string_view body = {}) {
        Outgoing o;
        o.token = 7;
        o.head.method = method;
        o.head.target = "/events";
        o.head.authority = "collector.test";
        if (method == "POST") o.head.content_length = body.size();
        o.body = body;
        session.submit(o, out);
    }
};

// Whether the connection carries another request after an answer: not
// when the answer says so, when it came while the request was still being
// written (the server will read the rest of the body as the next request),
// when anything follows it, or when it cannot be read.
TEST(H1Session, AnAnswerLeavesTheConnectionReusableOnlyWhenNothingElseIsOnIt) {
    struct Case {
        const char* name;
        const char* method;
        bool written;  // the request was all out when the answer came
        std::string_view answer;
        bool reusable;
        Ending how;
        int status;
        const char* location = "";
    };
    const Case cases[] = {
        {"a kept-alive answer", "POST", true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, Ending::response,
         200},
        {"an answer before the whole body", "POST", false,
         "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\n\r\n", false, Ending::response, 413},
        {"Connection: close", "GET", true, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false,
         Ending::response, 200},
        {"HTTP/1.0 without keep-alive", "GET", true, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false,
         Ending::response, 200},
        {"bytes after the answer", "GET", true, "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false,
         Ending::response, 204},
        {"a HEAD answer, whose length has no body", "HEAD", true, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true,
         Ending::response, 200},
        {"a redirect", "GET", true, "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", true,
         Ending::response, 302, "/elsewhere"},
        {"not a redirect", "POST", true, "HTTP/1.1 201 Created\r\nLocation: /events/1\r\nContent-Length: 0\r\n\r\n",
         true, Ending::response, 201},
        {"a malformed answer", "GET", true, "HTTP/1.1 2x0 OK\r\n\r\n", false, Ending::failed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wire w(c.method, std::string_view(c.method) == "POST" ? "{\"event\":1}" : "");
        EXPECT_FALSE(w.session.can_submit());
        if (c.written) w.session.written();
        EXPECT_EQ(w.session.consume(c.answer, w.done), c.reusable);
        EXPECT_EQ(w.session.can_submit(), c.reusable);
        ASSERT_EQ(w.done.size(), 1u);
        EXPECT_EQ(w.done[0].token, 7u);
        EXPECT_EQ(w.done[0].how, c.how);
        EXPECT_EQ(w.done[0].status, c.status);
        EXPECT_EQ(w.done[0].location, c.location);
        EXPECT_TRUE(w.session.idle());
    }
}

// The end of the connection ends the request in flight by how far its
// answer came and by whose end it was. Over TLS a body that runs to the
// close is whole only after close_notify; a failed read or write cuts it
// wherever it stood, over TCP too.
TEST(H1Session, TheEndOfTheConnectionEndsTheRequestByWhoseEndItWas) {
    constexpr std::string_view kWhy = "Receive failure: Connection reset by peer";
    constexpr std::string_view kToClose = "HTTP/1.1 200 OK\r\n\r\nall of it";
    struct Case {
        std::string_view received;
        Close close;
        Ending how;
        std::string_view error_or_body;
    };
    const Case cases[] = {
        {"", Close::clean, Ending::unanswered, "Empty reply from server"},
        {"", Close::cut, Ending::unanswered, "Empty reply from server"},
        {"", Close::broken, Ending::unanswered, kWhy},
        {kToClose, Close::clean, Ending::response, "all of it"},
        {kToClose, Close::cut, Ending::failed, "response truncated: the connection ended without close_notify"},
        {kToClose, Close::broken, Ending::failed, kWhy},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", Close::clean, Ending::failed,
         "connection closed in the response body"},
        {"HTTP/1.1 200 OK\r\nContent-Le", Close::clean, Ending::failed, "connection closed in the response head"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.received << "\" then close " << static_cast<int>(c.close));
        Wire w("GET");
        w.session.written();
        EXPECT_TRUE(w.session.consume(c.received, w.done));
        EXPECT_TRUE(w.done.empty());
        w.session.closed(c.close, kWhy, w.done);
        EXPECT_FALSE(w.session.can_submit());
        ASSERT_EQ(w.done.size(), 1u);
        EXPECT_EQ(w.done[0].how, c.how);
        EXPECT_EQ(c.how == Ending::response ? w.done[0].body : w.done[0].error, c.error_or_body);
    }
}

// What a server sends while no request is in flight (a 408 before it
// closes an idle connection) ends the connection; nothing is reported for
// it, and its end then reports nothing either.
TEST(H1Session, BytesOnAnIdleConnectionEndIt) {
    Wire w("GET");
    w.session.written();
    ASSERT_TRUE(w.session.consume("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", w.done));
    ASSERT_TRUE(w.session.can_submit());
    EXPECT_FALSE(w.session.consume("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n", w.done));
    EXPECT_STREQ(w.session.why(), "unexpected data from the server");
    EXPECT_FALSE(w.session.can_submit());
    w.session.closed(Close::clean, "Connection closed by the server", w.done);
    ASSERT_EQ(w.done.size(), 1u);
    EXPECT_EQ(w.done[0].body, "hello");
}

}  // namespace
}  // namespace quorvel::http::h1
