// What the client hands its callers: the byte shapes of its deliveries, and
// how a PubNub answer becomes one. No I/O here.
//
// Every text the client inserts (channel, description, time token) is written
// as a JSON string, so every delivery parses as JSON whatever the channel name
// holds; replies of the service that are passed on go out byte for byte.
#pragma once

#include "lib/http/http.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::pubnub {

// [1,"<text>","<channel>"]: a subscription's connection notices.
std::string notice(std::string_view text, std::string_view channel);

// [0,"<description>","<channel>"]
std::string failure(std::string_view description, std::string_view channel);

// [0,"<description>",<status>,"<channel>"]: the service answered with an
// error status.
std::string refusal(std::string_view description, long status, std::string_view channel);

// [[<message>],"<tt>","<channel>"]: `message` is already JSON text.
std::string message(std::string_view message_json, std::string_view tt, std::string_view channel);

std::string connected_notice(std::string_view channel);
std::string reconnected_notice(std::string_view channel);
std::string timed_out(std::string_view channel);

// What the service answered, as text: its body, or the status when the
// body is empty.
std::string answer_text(const http::Response& r);

// The head of a body that is not what was expected, for a description: a
// broken proxy may send megabytes.
std::string excerpt(std::string_view body);

// A transport failure's description, without any query string the transport
// may have quoted from the URL.
std::string describe(const http::Response& r);

struct Delivery {
    bool success = false;  // for the success queue, else the error queue
    std::string bytes;
};

// The one delivery of a publish or a grant: a 200 answer with a JSON body is
// passed on unchanged; any other status is a refusal (described by the
// second element of an array answer when it is a text, else by the whole
// answer); a transport failure or a body that is not JSON is a failure.
Delivery reply_delivery(const http::Response& r, std::string_view channel);

// One answer of the subscribe long poll.
struct Batch {
    std::string tt;  // t.t, kept as the service's digits
    std::string tr;  // t.r, empty when absent
    // The messages on `channel`, in order, each written out again as
    // compact JSON (object keys in byte order; a text message query-decoded).
    std::vector<std::string> messages;
};

// nullopt when `body` is not a subscribe answer.
std::optional<Batch> parse_batch(std::string_view body, std::string_view channel);

}  // namespace quorvel::pubnub
