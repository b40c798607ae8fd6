// How a request ended on a connection: one vocabulary for both protocols'
// sessions (h1.hpp, h2.hpp), which the pool acts on.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::http {

enum class Ending {
    response,    // a whole response arrived
    unanswered,  // the connection ended before any byte (HTTP/1.1) or header
                 // (HTTP/2) of the answer: the server may never have seen it
    refused,     // the server did not process it (REFUSED_STREAM, or above the
                 // last stream id of a GOAWAY): safe to send again
    failed,      // anything else: reset, malformed, too large, cut short
};

// A request a session let go of, and what became of it.
struct Finished {
    std::uint64_t token = 0;  // the caller's, given with the request
    Ending how = Ending::failed;
    int status = 0;
    bool gzip = false;        // gzip its one content coding (see ContentCoding)
    std::string location;     // of a redirect (see is_redirect)
    std::string retry_after;  // of a 429 or 503 (see has_retry_after)
    std::string body;
    std::string error;  // when how != response
};

}  // namespace quorvel::http
