// AMI message framing, with no I/O: bytes go in, complete messages come out.
//
// The Asterisk Manager Interface sends "Name: value" lines; an empty line ends
// a message. The parser takes bytes split anywhere (one byte at a time or a
// large read holding many messages) and yields the same messages either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::ami {

// One AMI message: its fields, sorted by name in byte order, each name once
// (the later of two equal names wins). Names keep the case they were sent in.
// Immutable once built, so several tasks may read one message at a time.
//
// The message keeps its bytes in one string and its fields as offsets into
// it: one allocation for the bytes and one for the field table.
class Message {
  public:
    using Field = std::pair<std::string_view, std::string_view>;  // name, value

    class const_iterator {
      public:
        using iterator_concept = std::forward_iterator_tag;
        using iterator_category = std::input_iterator_tag;
        using value_type = Field;
        using difference_type = std::ptrdiff_t;
        using reference = Field;

        const_iterator() = default;
        Field operator*() const { return msg_->at(index_); }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            auto old = *this;
            ++index_;
            return old;
        }
        bool operator==(const const_iterator& o) const = default;

      private:
        friend class Message;
        const_iterator(const Message* m, std::size_t i) : msg_(m), index_(i) {}
        const Message* msg_ = nullptr;
        std::size_t index_ = 0;
    };

    Message() = default;

    // Builds a message from name/value pairs, as the parser would from lines
    // holding them (sorted, later duplicate wins), but with the values kept
    // exactly as given.
    static Message from_fields(const std::vector<std::pair<std::string, std::string>>& fields);

    // The value of the field with exactly this name (case counts).
    std::optional<std::string_view> get(std::string_view name) const;

    // An event is a message with an "Event" field; any other is a reply.
    bool is_event() const { return get("Event").has_value(); }

    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    Field at(std::size_t i) const { return {name(fields_[i]), value(fields_[i])}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, fields_.size()}; }

  private:
    friend class Parser;

    // Offsets into bytes_; 32 bits each since a message is bounded well
    // below 4 GiB (see Parser). `key` holds the name's first 8 bytes, big
    // endian and zero padded: comparing keys orders most names without
    // touching their bytes, which is where sorting spends its time.
    struct Span {
        std::uint64_t key;
        std::uint32_t name_off, name_len, value_off, value_len;
    };
    static std::uint64_t key_of(std::string_view name);
    std::string_view name(const Span& s) const { return {bytes_.data() + s.name_off, s.name_len}; }
    std::string_view value(const Span& s) const { return {bytes_.data() + s.value_off, s.value_len}; }
    // Sorts the fields by name and keeps the last of each run of equal names.
    void seal();

    std::string bytes_;
    std::vector<Span> fields_;
};

// Incremental parser for one connection's byte stream.
//
// Line rules: a line ends at LF, and one CR before the LF is removed. A
// field's name is the text before the line's first colon less trailing
// spaces and tabs; its value is the text after that colon less leading
// spaces and tabs (trailing white space stays). A line without a colon, or
// whose first byte is the colon, adds no field. Blank lines with no field
// before them yield nothing.
//
// A message whose lines (line ends included) take more than
// max_message_bytes, or that holds more than max_fields fields, is discarded
// up to its closing empty line and counted, with its bytes, so a peer that
// never ends a message, or sends a million fields in one, cannot make the
// parser grow without bound. The outcome does not depend on how the bytes
// were split.
class Parser {
  public:
    static constexpr std::size_t default_max_message_bytes = std::size_t{8} << 20;
    // Asterisk's events carry a few dozen fields, a channel's variables
    // included; the bound leaves room for far more, and keeps a message of a
    // million tiny fields (well inside the byte bound) from taking 24 bytes
    // of field table each.
    static constexpr std::size_t default_max_fields = 16384;

    explicit Parser(std::size_t max_message_bytes = default_max_message_bytes,
                    std::size_t max_fields = default_max_fields);

    // Parses the bytes and appends every message they complete to `out`.
    void feed(std::string_view data, std::vector<Message>& out);
    std::vector<Message> feed(std::string_view data) {
        std::vector<Message> out;
        feed(data, out);
        return out;
    }

    // How many messages were discarded for being larger than the bound.
    std::uint64_t dropped_oversize() const { return dropped_oversize_; }
    // The bytes of the discarded messages, their closing empty lines
    // included, as far as they were read.
    std::uint64_t dropped_bytes() const { return dropped_bytes_; }
    // Whether the bytes fed last ended inside a discarded message.
    bool discarding() const { return discarding_; }

  private:
    const char* parse(const char* p, const char* end, std::vector<Message>& out);
    const char* skip_discarded(const char* p, const char* end);
    // Adds the field of one line (content without its line end), found at
    // `offset` within the message's bytes.
    // False when the message holds max_fields fields already.
    bool add_field(const char* begin, const char* end, std::size_t offset);
    void end_message(std::vector<Message>& out);
    // `unbuffered`: the message's bytes read so far that are not in cur_.
    void start_discarding(bool mid_line, std::size_t unbuffered);

    std::size_t max_;
    std::size_t max_fields_;
    Message cur_;
    // Where the unfinished line begins in cur_.bytes_ (its size when the
    // carried bytes end at a line boundary).
    std::size_t line_start_ = 0;
    bool discarding_ = false;
    // While discarding: what the current line holds so far, to spot the
    // empty line that ends the discarded message across feeds.
    enum class Carried { nothing, cr, text } discard_line_ = Carried::nothing;
    std::uint64_t dropped_oversize_ = 0;
    std::uint64_t dropped_bytes_ = 0;
    // Field count of the last message: the next one is likely alike, so its
    // table is allocated once at that size instead of grown step by step.
    std::size_t fields_hint_ = 16;
};

}  // namespace quorvel::ami
