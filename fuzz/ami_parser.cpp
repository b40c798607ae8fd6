// The AMI parser and the event record built from what it yields.
//
// Input: one byte choosing the size bound (below 0x80: the default; else a
// small bound, so that oversize messages are common), two 16-bit split
// points, then the stream.
//
// Properties: the stream fed whole, in three pieces and a byte at a time
// yields the same messages and the same oversize count; every message has
// fields, unique non-empty names in byte order, no line feed anywhere, names
// without a colon or trailing blanks, values without leading blanks, no more
// bytes than the bound; a message written out as AMI text parses back to
// itself; its event record is JSON that carries the AMI text (invalid UTF-8
// as U+FFFD) and a 32-digit hex fingerprint.
#include "check.hpp"
#include "daemon/ami.hpp"
#include "daemon/event.hpp"
#include "lib/ami/parser.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

using quorvel::ami::Message;
using quorvel::ami::Parser;

namespace {

bool same(const Message& a, const Message& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool same(const std::vector<Message>& a, const std::vector<Message>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const Message& x, const Message& y) { return same(x, y); });
}

bool blank(char c) { return c == ' ' || c == '\t'; }

void check_message(const Message& m, std::size_t bound) {
    FUZZ_CHECK(!m.empty());
    std::size_t bytes = 0;
    std::string_view previous;
    for (std::size_t i = 0; i < m.size(); ++i) {
        auto [name, value] = m.at(i);
        // A name made only of blanks trims to the empty name: something
        // stood before the colon, so the field is kept (only a line that
        // begins with its colon adds none).
        FUZZ_CHECK(i == 0 || previous < name);
        FUZZ_CHECK(name.find_first_of("\n:") == std::string_view::npos);
        FUZZ_CHECK(name.empty() || !blank(name.back()));
        FUZZ_CHECK(value.find('\n') == std::string_view::npos);
        FUZZ_CHECK(value.empty() || !blank(value.front()));
        FUZZ_CHECK(m.get(name) == value);
        previous = name;
        bytes += name.size() + value.size();
    }
    FUZZ_CHECK(bytes <= bound);

    std::vector<std::pair<std::string, std::string>> fields(m.begin(), m.end());
    FUZZ_CHECK(same(Message::from_fields(fields), m));

    const std::string text = quorvel::daemon::toAMIString(m);
    // The AMI text reads back as the same message, except that a field with
    // the empty name renders as a line that begins with its colon.
    if (!m.get("")) {
        auto again = Parser().feed(text + "\r\n\r\n");
        FUZZ_CHECK(again.size() == 1 && same(again[0], m));
    }

    quorvel::daemon::Event record;
    record.Event = text;
    record.EventHash = quorvel::daemon::generateEventHash(m);
    record.Hash = record.EventHash;
    FUZZ_CHECK(record.EventHash.size() == 32);
    FUZZ_CHECK(record.EventHash.find_first_not_of("0123456789abcdef") == std::string::npos);
    auto decoded = nlohmann::json::parse(record.json());
    FUZZ_CHECK(decoded.at("event") == fuzz::replace_invalid_utf8(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t b = in.byte();
    const std::size_t bound = b < 0x80 ? Parser::default_max_message_bytes : std::size_t{b - 0x80u} * 4 + 1;
    std::size_t cut1 = in.u16(), cut2 = in.u16();
    const std::string_view text = in.rest();
    cut1 %= text.size() + 1;
    cut2 %= text.size() + 1;
    if (cut1 > cut2) std::swap(cut1, cut2);

    Parser whole(bound);
    auto expected = whole.feed(text);

    Parser pieces(bound);
    std::vector<Message> got;
    pieces.feed(text.substr(0, cut1), got);
    pieces.feed(text.substr(cut1, cut2 - cut1), got);
    pieces.feed(text.substr(cut2), got);
    FUZZ_CHECK(same(got, expected));
    FUZZ_CHECK(pieces.dropped_oversize() == whole.dropped_oversize());

    Parser bytes(bound);
    got.clear();
    for (char c : text) bytes.feed(std::string_view(&c, 1), got);
    FUZZ_CHECK(same(got, expected));
    FUZZ_CHECK(bytes.dropped_oversize() == whole.dropped_oversize());

    for (const auto& m : expected) check_message(m, bound);
    return 0;
}
