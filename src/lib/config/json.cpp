/*
 * Reads a JSON object into entries with lower-cased keys through nlohmann's SAX events, without
 * building a document tree. parse_json hands a TopLevel to the parser, whose events move depth_ up
 * and down; that depth decides whether a value is stored under key_, added to the open top-level
 * list or passed over. A handler that returns false stops the parse, and the first message kept by
 * fail becomes the result.
 */
#include <nlohmann/json.hpp>

#include "lib/config/formats.hpp"

namespace quorvel::config {

namespace {

// Takes the top-level members as they stream past, and the elements of a
// top-level array; deeper values are only counted, never built.
class TopLevel final : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit TopLevel(Entries& out) : out_(out) {}

    const std::string& error() const { return error_; }

    bool null() override { return scalar(Kind::null, {}); }
    bool boolean(bool v) override { return scalar(Kind::boolean, v ? "true" : "false"); }
    bool number_integer(number_integer_t v) override { return scalar(Kind::number, std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(Kind::number, std::to_string(v)); }
    // Keeps the number's text, so 1.50 stays 1.50; an integer too large for 64 bits arrives here
    // too.
    bool number_float(number_float_t, const string_t& written) override { return scalar(Kind::number, written); }
    bool string(string_t& v) override { return scalar(Kind::text, std::move(v)); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Kind::table); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail("the top level is an array, not an object");
        return open(Kind::list);
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        // Lower-casing makes "Port" and "port" one entry, where the later value replaces the
        // earlier.
        if (depth_ == 1) key_ = text::lowered(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) override {
        // what() starts with "[json.exception.parse_error.N] "; the rest says it.
        std::string_view what = ex.what();
        if (auto cut = what.find("] "); what.starts_with("[json.exception.") && cut != std::string_view::npos) {
            what.remove_prefix(cut + 2);
        }
        return fail(std::string(what));
    }

  private:
    bool scalar(Kind kind, std::string value) {
        if (depth_ == 0) return fail("the top level is not an object");
        if (depth_ == 1) out_[key_] = Value{kind, std::move(value)};
        if (depth_ == 2 && list_ != nullptr) list_->items.push_back(Value{kind, std::move(value)});
        return true;
    }

    bool open(Kind kind) {
        if (depth_ == 1) {
            // The pointer taken from v stays good while the list is open, because out_ is next
            // written at depth 1, after the list has closed.
            Value& v = out_[key_] = Value{kind, {}};
            list_ = kind == Kind::list ? &v : nullptr;
        } else if (depth_ == 2 && list_ != nullptr) {
            // A nested collection leaves an empty item of its kind, so [1, [2], 3] yields three
            // items and the 2 is dropped.
            list_->items.push_back(Value{kind, {}});
        }
        if (++depth_ > max_depth) return fail("nesting deeper than " + std::to_string(max_depth) + " levels");
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    Entries& out_;
    int depth_ = 0;
    std::string key_;
    Value* list_ = nullptr;  // the top-level array open now, if any
    std::string error_;
};

}  // namespace

ParseError parse_json(std::string_view text, Entries& out) {
    Entries entries;
    TopLevel sax(entries);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax)) {
        return sax.error().empty() ? std::string("malformed JSON") : sax.error();
    }
    // Reached only on success, so a failed parse leaves out as it was.
    out = std::move(entries);
    return std::nullopt;
}

}  // namespace quorvel::config
