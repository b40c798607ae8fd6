#include <algorithm>
#include <sstream>
#include <toml++/toml.h>
#include <vector>

#include "lib/config/formats.hpp"

namespace quorvel::config {

namespace {

// toml++ bounds the nesting of arrays and inline tables, but not the tables
// that dotted keys and [a.b.c] headers open, and it walks the finished tree
// recursively: a key of 100000 parts overflows the stack. This lexical pass
// finds an upper bound of the depth the document can reach (each key part a
// level, arrays and inline tables adding theirs) before toml++ sees it. Only
// nesting matters here; malformed text is left for toml++ to report.
class DepthBound {
  public:
    explicit DepthBound(std::string_view s) : s_(s) {}

    std::size_t run() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '#') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else if (c == '"' || c == '\'') {
                skip_string();
            } else if (c == '\n') {
                if (stack_.empty()) start_key();
                ++i_;
            } else if (c == '[' && stack_.empty() && in_key_ && key_parts_ == 0) {
                header();
            } else {
                punct(c);
                ++i_;
            }
        }
        return worst_;
    }

  private:
    struct Open {
        std::size_t depth;  // depth of the array or inline table itself
        bool table;
    };

    std::size_t enclosing() const { return stack_.empty() ? header_ : stack_.back().depth; }
    void start_key() {
        in_key_ = true;
        key_parts_ = 0;
    }
    void reach(std::size_t depth) { worst_ = std::max(worst_, depth); }

    void punct(char c) {
        switch (c) {
            case '.':
                if (in_key_) ++key_parts_;
                break;
            case '=':
                if (in_key_) {
                    value_depth_ = enclosing() + key_parts_ + 1;
                    reach(value_depth_);
                    in_key_ = false;
                }
                break;
            case '{':
                if (!in_key_) {
                    stack_.push_back({value_depth_, true});
                    start_key();
                }
                break;
            case '[':
                if (!in_key_) {
                    stack_.push_back({value_depth_, false});
                    reach(++value_depth_);
                }
                break;
            case '}':
            case ']':
                if (!stack_.empty()) stack_.pop_back();
                if (!stack_.empty() && !stack_.back().table) value_depth_ = stack_.back().depth + 1;
                in_key_ = false;
                break;
            case ',':
                if (!stack_.empty() && stack_.back().table) start_key();
                break;
            default:
                break;
        }
    }

    // [a.b.c] or [[a.b.c]]: the tables below it start at the header's depth.
    void header() {
        std::size_t parts = 1;
        ++i_;
        while (i_ < s_.size() && s_[i_] != ']' && s_[i_] != '\n') {
            if (s_[i_] == '"' || s_[i_] == '\'') {
                skip_string();
                continue;
            }
            if (s_[i_] == '.') ++parts;
            ++i_;
        }
        header_ = parts + 1;  // an array of tables adds a level
        reach(header_);
    }

    void skip_string() {
        const char q = s_[i_];
        const std::string triple(3, q);
        if (s_.substr(i_, 3) == triple) {
            std::size_t end = s_.find(triple, i_ + 3);
            while (end != std::string_view::npos && q == '"' && escaped(end)) end = s_.find(triple, end + 1);
            if (end == std::string_view::npos) {
                i_ = s_.size();
                return;
            }
            i_ = end + 3;
            while (i_ < s_.size() && s_[i_] == q) ++i_;  // up to two quotes may close the text itself
            return;
        }
        for (++i_; i_ < s_.size() && s_[i_] != '\n'; ++i_) {
            if (s_[i_] == '\\' && q == '"') {
                ++i_;
            } else if (s_[i_] == q) {
                ++i_;
                return;
            }
        }
    }

    // Whether the character at `pos` follows an odd run of backslashes.
    bool escaped(std::size_t pos) const {
        std::size_t n = 0;
        while (pos > n && s_[pos - 1 - n] == '\\') ++n;
        return n % 2 == 1;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<Open> stack_;
    std::size_t header_ = 0;
    std::size_t value_depth_ = 0;
    std::size_t key_parts_ = 0;
    bool in_key_ = true;
    std::size_t worst_ = 0;
};

// A scalar in its TOML form (numbers as toml++ renders them, dates and times
// as RFC 3339 text).
std::string render(const toml::node& node) {
    std::ostringstream os;
    node.visit([&os](const auto& v) {
        if constexpr (toml::is_value<decltype(v)>) os << v;
    });
    return os.str();
}

// A value with the elements of an array, one level deep (see Value).
Value value_of(const toml::node& node, bool with_items = true) {
    switch (node.type()) {
        case toml::node_type::string:
            return {Kind::text, node.as_string()->get()};
        case toml::node_type::integer:
        case toml::node_type::floating_point:
            return {Kind::number, render(node)};
        case toml::node_type::boolean:
            return {Kind::boolean, node.as_boolean()->get() ? "true" : "false"};
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time:
            return {Kind::text, render(node)};
        case toml::node_type::array: {
            Value list{Kind::list, {}};
            if (with_items) {
                for (const toml::node& element : *node.as_array()) list.items.push_back(value_of(element, false));
            }
            return list;
        }
        case toml::node_type::table:
        case toml::node_type::none:
            break;
    }
    return {Kind::table, {}};
}

}  // namespace

ParseError parse_toml(std::string_view text, Entries& out) {
    if (DepthBound(text).run() > static_cast<std::size_t>(max_depth)) {
        return "tables nested deeper than " + std::to_string(max_depth) + " levels";
    }
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const toml::source_position& at = e.source().begin;
        return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " +
               std::string(e.description());
    }
    Entries entries;
    for (const auto& [key, node] : doc) entries[text::lowered(key.str())] = value_of(node);
    out = std::move(entries);
    return std::nullopt;
}

}  // namespace quorvel::config
