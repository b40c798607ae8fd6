// How a request ended on a connection: one vocabulary for both protocols,
// which the pool acts on.
#pragma once

namespace quorvel::http {

enum class Ending {
    response,    // a whole response arrived
    unanswered,  // the connection ended before any byte (HTTP/1.1) or header
                 // (HTTP/2) of the answer: the server may never have seen it
    refused,     // the server did not process it (REFUSED_STREAM, or above the
                 // last stream id of a GOAWAY): safe to send again
    failed,      // anything else: reset, malformed, too large, cut short
};

}  // namespace quorvel::http
