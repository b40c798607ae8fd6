// YAML through libyaml's event parser, the reference YAML 1.1 parser. Its
// events are composed here into a small graph (aliases point at the node
// they name, nothing is copied), checked the way a strict loader checks a
// document, and then read for the top-level values.
//
// What is refused besides what libyaml refuses: a second document, an
// undefined alias, an anchor defined twice, a key that is a list or a map,
// a merge key ("<<") whose value is not a map or a list of maps, a merge key
// or "=" where a value is expected, a tag other than the core ones (!!str,
// !!int, !!float, !!bool, !!null, !!seq, !!map), a tagged scalar that does
// not read as its tag says, nesting past max_depth, and a tab character
// outside quoted text, block text and comments (YAML separates and indents
// with spaces; libyaml lets a tab pass in a few places where other readers
// refuse it).
#include <yaml.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "lib/config/formats.hpp"

namespace quorvel::config {

namespace {

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
        if (s == w) return true;
    }
    return false;
}

bool is_digit(char c, int base) {
    if (base == 16) return text::hex_digit(c) >= 0;
    return c >= '0' && c < static_cast<char>('0' + base);
}

// One or more digits of `base`, underscores allowed after the first digit
// where `leading_underscore` is false, anywhere otherwise (YAML 1.1 allows
// "0x_1F" as well as "1_000").
bool digits(std::string_view s, int base, bool leading_underscore = false) {
    bool any = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && (any || leading_underscore)) continue;
        if (!is_digit(s[i], base)) return false;
        any = true;
    }
    return any;
}

// Digits with underscores, possibly empty: the fraction part of a float.
bool fraction(std::string_view s) {
    for (char c : s) {
        if (c != '_' && !is_digit(c, 10)) return false;
    }
    return true;
}

// Sexagesimal tail ":ss:ss...", each part a base-60 digit pair (0-59).
bool base60_tail(std::string_view s) {
    if (s.empty()) return false;
    while (!s.empty()) {
        if (s[0] != ':') return false;
        s.remove_prefix(1);
        std::size_t n = 0;
        while (n < s.size() && n < 2 && is_digit(s[n], 10)) ++n;
        if (n == 0 || (n == 2 && s[0] > '5')) return false;
        s.remove_prefix(n);
    }
    return true;
}

bool is_int(std::string_view s) {
    if (s.starts_with("0b")) return digits(s.substr(2), 2, true);
    if (s.starts_with("0x")) return digits(s.substr(2), 16, true);
    if (s.starts_with("0o")) return digits(s.substr(2), 8, true);
    if (s.starts_with("0") && s.size() > 1) return digits(s.substr(1), 8, true);
    if (auto colon = s.find(':'); colon != std::string_view::npos) {
        return s[0] != '0' && digits(s.substr(0, colon), 10) && base60_tail(s.substr(colon));
    }
    return digits(s, 10);
}

bool is_float(std::string_view s) {
    if (one_of(s, {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"})) return true;
    std::string_view mantissa = s;
    if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
        mantissa = s.substr(0, e);
        std::string_view exp = s.substr(e + 1);
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
        if (!digits(exp, 10)) return false;
    }
    auto dot = mantissa.find('.');
    if (dot == std::string_view::npos) return digits(mantissa, 10);
    std::string_view whole = mantissa.substr(0, dot);
    std::string_view frac = mantissa.substr(dot + 1);
    if (!fraction(frac)) return false;
    if (whole.empty()) return digits(frac, 10);
    if (auto colon = whole.find(':'); colon != std::string_view::npos) {
        return digits(whole.substr(0, colon), 10) && base60_tail(whole.substr(colon));
    }
    return digits(whole, 10);
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

struct Node {
    enum class Type { scalar, sequence, mapping };
    // A scalar that only a mapping key may be: the merge key "<<", or "=".
    enum class KeyOnly { no, merge, equals };

    Type type = Type::scalar;
    Kind kind = Kind::text;  // what a scalar reads as
    std::string text;        // a scalar's text
    KeyOnly key_only = KeyOnly::no;
    bool flow = false;  // a collection in flow style ([...] or {...})
    // A sequence's items; a mapping's keys and values, alternating.
    std::vector<const Node*> children;
    yaml_mark_t mark{};
};

std::string where(const yaml_mark_t& mark) {
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

std::string describe(const Node& node) {
    switch (node.type) {
        case Node::Type::sequence:
            return "a list";
        case Node::Type::mapping:
            return "a map";
        case Node::Type::scalar:
            break;
    }
    return "\"" + node.text + "\"";
}

// Composes the stream's one document from libyaml's events.
class Composer {
  public:
    explicit Composer(std::string_view text) : text_(text) {
        ready_ = yaml_parser_initialize(&parser_) != 0;
        if (ready_) {
            yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        }
    }
    ~Composer() {
        if (have_event_) yaml_event_delete(&event_);
        if (ready_) yaml_parser_delete(&parser_);
    }
    Composer(const Composer&) = delete;
    Composer& operator=(const Composer&) = delete;

    // The document's root, or nullptr for a stream without a document.
    ParseError compose(const Node*& root) {
        root = nullptr;
        if (!ready_) return "out of memory";
        if (!next()) return parser_error();  // stream start
        if (!next()) return parser_error();
        if (event_.type == YAML_STREAM_END_EVENT) return std::nullopt;
        if (auto err = document(root)) return err;
        if (!next()) return parser_error();
        if (event_.type != YAML_STREAM_END_EVENT) {
            return where(event_.start_mark) + ": a second document; the file may hold one only";
        }
        return check_tabs();
    }

  private:
    // The events of one document, from its start to its end, iteratively.
    ParseError document(const Node*& root) {
        std::vector<Node*> open;
        for (;;) {
            if (!next()) return parser_error();
            Node* node = nullptr;
            switch (event_.type) {
                case YAML_DOCUMENT_END_EVENT:
                    return std::nullopt;
                case YAML_ALIAS_EVENT: {
                    std::string name = reinterpret_cast<const char*>(event_.data.alias.anchor);
                    auto it = anchors_.find(name);
                    if (it == anchors_.end()) {
                        return where(event_.start_mark) + ": found undefined alias \"" + name +
                               "\" (no anchor of that name before it)";
                    }
                    if (auto err = attach(open, root, it->second)) return err;
                    continue;
                }
                case YAML_SCALAR_EVENT: {
                    auto made = scalar(!open.empty() && open.back()->flow);
                    if (!made) return made.error;
                    node = made.node;
                    if (auto err = attach(open, root, node)) return err;
                    continue;
                }
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT: {
                    const bool seq = event_.type == YAML_SEQUENCE_START_EVENT;
                    if (open.size() >= static_cast<std::size_t>(max_depth)) {
                        return where(event_.start_mark) + ": nesting deeper than " + std::to_string(max_depth) +
                               " levels";
                    }
                    const yaml_char_t* tag = seq ? event_.data.sequence_start.tag : event_.data.mapping_start.tag;
                    const yaml_char_t* anchor =
                        seq ? event_.data.sequence_start.anchor : event_.data.mapping_start.anchor;
                    if (auto err = collection_tag(tag, seq ? "seq" : "map")) return err;
                    node = make(seq ? Node::Type::sequence : Node::Type::mapping);
                    node->kind = seq ? Kind::list : Kind::table;
                    node->flow = seq ? event_.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                                     : event_.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
                    // Registered before its content, which may refer to it.
                    if (auto err = define(anchor, node)) return err;
                    if (auto err = attach(open, root, node)) return err;
                    open.push_back(node);
                    continue;
                }
                case YAML_SEQUENCE_END_EVENT:
                    open.pop_back();
                    continue;
                case YAML_MAPPING_END_EVENT:
                    if (auto err = check_mapping(*open.back())) return err;
                    open.pop_back();
                    continue;
                default:
                    return where(event_.start_mark) + ": unexpected event";
            }
        }
    }

    struct Made {
        Node* node = nullptr;
        std::string error;
        explicit operator bool() const { return node != nullptr; }
    };

    Made scalar(bool in_flow) {
        const auto& s = event_.data.scalar;
        Node* node = make(Node::Type::scalar);
        node->text.assign(reinterpret_cast<const char*>(s.value), s.length);
        const std::string tag = s.tag != nullptr ? reinterpret_cast<const char*>(s.tag) : "";
        const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE || s.style == YAML_ANY_SCALAR_STYLE;
        if (in_flow && plain && node->text.find('?') != std::string::npos) {
            // libyaml reads on past it; YAML 1.1 ends plain text there.
            return {nullptr, where(event_.start_mark) + ": a \"?\" inside unquoted text in a flow collection"};
        }
        if (tag.empty() || tag == "!") {
            // Untagged: a plain scalar reads by the YAML 1.1 rules. So does
            // any scalar tagged "!" (libyaml misses that for an empty one).
            if (!s.plain_implicit && tag.empty()) {
                node->kind = Kind::text;
            } else if (node->text == "<<") {
                node->key_only = Node::KeyOnly::merge;
            } else if (node->text == "=") {
                node->key_only = Node::KeyOnly::equals;
            } else {
                node->kind = classify_yaml_plain(node->text);
            }
        } else if (!tag.starts_with(kCoreTag)) {
            return {nullptr, where(event_.start_mark) + ": unsupported tag \"" + tag + "\""};
        } else {
            const std::string_view name = std::string_view(tag).substr(kCoreTag.size());
            const std::string lowered = text::lowered(node->text);
            bool fits = true;
            if (name == "str") {
                node->kind = Kind::text;
            } else if (name == "int" || name == "float") {
                node->kind = Kind::number;
                fits = classify_yaml_plain(node->text) == Kind::number;
            } else if (name == "bool") {
                node->kind = Kind::boolean;
                fits = one_of(lowered, {"yes", "no", "true", "false", "on", "off"});
            } else if (name == "null") {
                node->kind = Kind::null;
            } else if (name == "merge") {
                node->key_only = Node::KeyOnly::merge;
            } else {
                return {nullptr, where(event_.start_mark) + ": unsupported tag \"!!" + std::string(name) + "\""};
            }
            if (!fits) {
                return {nullptr,
                        where(event_.start_mark) + ": \"" + node->text + "\" is not a valid !!" + std::string(name)};
            }
        }
        if (auto err = define(s.anchor, node)) return {nullptr, *err};
        const bool quoted = s.style == YAML_SINGLE_QUOTED_SCALAR_STYLE || s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        spans_.push_back({event_.start_mark.index, event_.end_mark.index,
                          plain    ? Span::Kind::plain
                          : quoted ? Span::Kind::quoted
                                   : Span::Kind::block});
        return {node, {}};
    }

    ParseError collection_tag(const yaml_char_t* tag, std::string_view expected) {
        if (tag == nullptr) return std::nullopt;
        const std::string t = reinterpret_cast<const char*>(tag);
        if (t == "!" || t == std::string(kCoreTag) + std::string(expected)) return std::nullopt;
        return where(event_.start_mark) + ": unsupported tag \"" + t + "\" on a " +
               (expected == "seq" ? "list" : "map");
    }

    ParseError define(const yaml_char_t* anchor, const Node* node) {
        if (anchor == nullptr) return std::nullopt;
        std::string name = reinterpret_cast<const char*>(anchor);
        if (!anchors_.emplace(name, node).second) {
            return where(event_.start_mark) + ": anchor \"" + name + "\" defined a second time";
        }
        return std::nullopt;
    }

    // Adds a node where the document stands: its root, an item, a key or a
    // value.
    ParseError attach(std::vector<Node*>& open, const Node*& root, const Node* node) {
        const bool is_key =
            !open.empty() && open.back()->type == Node::Type::mapping && open.back()->children.size() % 2 == 0;
        if (!is_key && node->key_only != Node::KeyOnly::no) {
            return where(event_.start_mark) + ": \"" + node->text + "\" may stand only as a key";
        }
        if (open.empty()) {
            root = node;
        } else {
            open.back()->children.push_back(node);
        }
        return std::nullopt;
    }

    ParseError check_mapping(const Node& map) {
        for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
            const Node& key = *map.children[i];
            const Node& value = *map.children[i + 1];
            if (key.type != Node::Type::scalar) {
                return where(key.mark) + ": a key is " + describe(key) + ", not a scalar";
            }
            if (key.key_only != Node::KeyOnly::merge) continue;
            bool maps = value.type == Node::Type::mapping;
            if (value.type == Node::Type::sequence) {
                maps = true;
                for (const Node* m : value.children) maps = maps && m->type == Node::Type::mapping;
            }
            if (!maps) return where(value.mark) + ": a merge key (<<) takes a map or a list of maps";
        }
        return std::nullopt;
    }

    // Tabs: inside quoted or block scalars they are text, and a comment may
    // hold them; anywhere else YAML wants spaces. Positions are counted in
    // characters, as libyaml counts them, in the encoding libyaml found
    // (UTF-16 where the text starts with its byte-order mark, else UTF-8).
    ParseError check_tabs() const {
        if (text_.find('\t') == std::string_view::npos) return std::nullopt;
        std::size_t i = 0;
        int utf16 = 0;  // 1: little-endian, 2: big-endian
        if (text_.starts_with("\xFF\xFE")) {
            utf16 = 1;
            i = 2;
        } else if (text_.starts_with("\xFE\xFF")) {
            utf16 = 2;
            i = 2;
        } else if (text_.starts_with("\xEF\xBB\xBF")) {
            i = 3;
        }
        // The next character (ASCII ones as themselves, others as 0x80) and
        // its width in bytes.
        auto next_char = [&](std::size_t at, std::size_t& width) -> unsigned {
            auto byte = [&](std::size_t k) { return k < text_.size() ? static_cast<unsigned char>(text_[k]) : 0u; };
            if (utf16 != 0) {
                const unsigned unit = utf16 == 1 ? byte(at) | byte(at + 1) << 8 : byte(at) << 8 | byte(at + 1);
                width = unit >= 0xD800 && unit <= 0xDBFF ? 4 : 2;
                return unit < 0x80 ? unit : 0x80;
            }
            const unsigned c = byte(at);
            width = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return c < 0x80 ? c : 0x80;
        };
        std::size_t span = 0;
        // In a quoted or block scalar: whether its text has started (after
        // the opening quote; on the line after a block scalar's header).
        bool text_started = false;
        bool comment = false;
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t index = 0; i < text_.size(); ++index, ++column) {
            std::size_t width = 1;
            const unsigned c = next_char(i, width);
            i += width;
            while (span < spans_.size() && spans_[span].end <= index) {
                ++span;
                text_started = false;
            }
            const Span* in = span < spans_.size() && spans_[span].start <= index ? &spans_[span] : nullptr;
            const bool in_text = in != nullptr && text_started;
            if (in != nullptr && !text_started) {
                switch (in->kind) {
                    case Span::Kind::quoted:
                        text_started = c == '"' || c == '\'';
                        break;
                    case Span::Kind::block:
                        text_started = c == '\n';
                        break;
                    case Span::Kind::plain:
                        break;
                }
            }
            if (c == '\n') {
                comment = false;
                ++line;
                column = 0;
                continue;
            }
            // Outside scalars, and on a block scalar's header line, "#" starts
            // a comment to the end of the line.
            if (c == '#' && (in == nullptr || (in->kind == Span::Kind::block && !text_started))) comment = true;
            if (c == '\t' && !in_text && !comment) {
                return "line " + std::to_string(line) + ", column " + std::to_string(column) +
                       ": found a tab character where YAML allows only spaces";
            }
        }
        return std::nullopt;
    }

    bool next() {
        if (have_event_) yaml_event_delete(&event_);
        have_event_ = yaml_parser_parse(&parser_, &event_) != 0;
        return have_event_;
    }

    std::string parser_error() const {
        const std::string problem = parser_.problem != nullptr ? parser_.problem : "malformed YAML";
        if (parser_.error == YAML_READER_ERROR) {
            text::Position at = text::position_of(text_, std::min(parser_.problem_offset, text_.size()));
            return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " + problem;
        }
        if (parser_.error == YAML_MEMORY_ERROR) return "out of memory";
        std::string out = where(parser_.problem_mark) + ": " + problem;
        if (parser_.context != nullptr) {
            out += " (" + std::string(parser_.context) + " from " + where(parser_.context_mark) + ")";
        }
        return out;
    }

    Node* make(Node::Type type) {
        nodes_.push_back(std::make_unique<Node>());
        Node* node = nodes_.back().get();
        node->type = type;
        node->mark = event_.start_mark;
        return node;
    }

    std::string_view text_;
    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool ready_ = false;
    bool have_event_ = false;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::map<std::string, const Node*> anchors_;
    // Where the scalars stand, in order: the characters [start, end), from
    // their anchor or tag on.
    struct Span {
        enum class Kind { plain, quoted, block };
        std::size_t start;
        std::size_t end;
        Kind kind;
    };
    std::vector<Span> spans_;
};

using Pairs = std::vector<std::pair<const Node*, const Node*>>;

// A map's key-value pairs with its merge keys resolved: the pairs of the
// merged maps first (of a list of maps, the later map's before the
// earlier's), then the map's own, so that in reading them in order a later
// pair wins. Each map is resolved once; of the pairs with one key text only
// the last is kept, which changes no outcome and keeps the lists as short
// as the distinct keys.
class Merger {
  public:
    ParseError pairs(const Node& map, const Pairs*& out, int depth = 0) {
        if (auto it = done_.find(&map); it != done_.end()) {
            out = &it->second;
            return std::nullopt;
        }
        if (depth > max_depth || !busy_.insert(&map).second) {
            return where(map.mark) + ": merge keys nested too deep, or merging a map into itself";
        }
        Pairs merged;
        Pairs own;
        for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
            const Node* key = map.children[i];
            const Node* value = map.children[i + 1];
            if (key->key_only != Node::KeyOnly::merge) {
                own.emplace_back(key, value);
                continue;
            }
            std::vector<const Node*> sources;
            if (value->type == Node::Type::mapping) {
                sources.push_back(value);
            } else {
                sources.assign(value->children.rbegin(), value->children.rend());
            }
            for (const Node* source : sources) {
                const Pairs* from = nullptr;
                if (auto err = pairs(*source, from, depth + 1)) return err;
                merged.insert(merged.end(), from->begin(), from->end());
            }
        }
        merged.insert(merged.end(), own.begin(), own.end());
        busy_.erase(&map);
        out = &(done_[&map] = last_of_each(merged));
        return std::nullopt;
    }

  private:
    static Pairs last_of_each(const Pairs& all) {
        std::set<std::string_view> seen;
        Pairs kept;
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (seen.insert(it->first->text).second) kept.push_back(*it);
        }
        return Pairs(kept.rbegin(), kept.rend());
    }

    std::map<const Node*, Pairs> done_;
    std::set<const Node*> busy_;
};

Value value_of(const Node& node, bool with_items = true) {
    Value v{node.kind, node.type == Node::Type::scalar && node.kind != Kind::null ? node.text : std::string()};
    if (node.type == Node::Type::sequence && with_items) {
        for (const Node* item : node.children) v.items.push_back(value_of(*item, false));
    }
    return v;
}

}  // namespace

Kind classify_yaml_plain(std::string_view s) {
    if (one_of(s, {"", "~", "null", "Null", "NULL"})) return Kind::null;
    if (one_of(s, {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
                   "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"})) {
        return Kind::boolean;
    }
    std::string_view unsigned_part = s;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) unsigned_part.remove_prefix(1);
    if (one_of(s, {".nan", ".NaN", ".NAN"})) return Kind::number;
    if (one_of(unsigned_part, {".nan", ".NaN", ".NAN"})) return Kind::text;
    if (is_int(unsigned_part) || is_float(unsigned_part)) return Kind::number;
    return Kind::text;
}

ParseError parse_yaml(std::string_view text, Entries& out) {
    Composer composer(text);
    const Node* root = nullptr;
    if (auto err = composer.compose(root)) return err;
    Entries entries;
    if (root != nullptr && root->type == Node::Type::mapping) {
        Merger merger;
        const Pairs* pairs = nullptr;
        if (auto err = merger.pairs(*root, pairs)) return err;
        for (const auto& [key, value] : *pairs) entries[text::lowered(key->text)] = value_of(*value);
    } else if (root != nullptr && !(root->type == Node::Type::scalar && root->kind == Kind::null)) {
        return where(root->mark) + ": the top level is not a map";
    }
    out = std::move(entries);
    return std::nullopt;
}

}  // namespace quorvel::config
