#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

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

Value scalar_value(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& s = node.Scalar();
    Kind kind = Kind::text;
    if (tag == "?") {
        kind = classify_yaml_plain(s);
    } else if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float") {
        kind = Kind::number;
    } else if (tag == "tag:yaml.org,2002:bool") {
        kind = Kind::boolean;
    } else if (tag == "tag:yaml.org,2002:null") {
        kind = Kind::null;
    }
    return {kind, kind == Kind::null ? std::string() : s};
}

Value value_of(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Scalar:
            return scalar_value(node);
        case YAML::NodeType::Sequence:
            return {Kind::list, {}};
        case YAML::NodeType::Map:
            return {Kind::table, {}};
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            break;
    }
    return {Kind::null, {}};
}

std::string where(const YAML::Mark& mark) {
    if (mark.is_null()) return {};
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

bool is_merge_key(const YAML::Node& key) { return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<"; }

// Fills `entries` from a map: its own keys first, then the keys of the maps
// that a "<<" merge key names, where the map does not give them itself.
std::optional<std::string> take_map(const YAML::Node& map, Entries& entries) {
    std::vector<YAML::Node> merged;
    for (const auto& item : map) {
        const YAML::Node& key = item.first;
        if (is_merge_key(key)) {
            if (item.second.IsMap()) {
                merged.push_back(item.second);
            } else if (item.second.IsSequence()) {
                for (const auto& m : item.second) {
                    if (!m.IsMap()) return where(m.Mark()) + "a merge key takes maps only";
                    merged.push_back(m);
                }
            } else {
                return where(item.second.Mark()) + "a merge key takes maps only";
            }
            continue;
        }
        if (!key.IsScalar()) return where(key.Mark()) + "a top-level key is not a scalar";
        entries[text::lower(key.Scalar())] = value_of(item.second);
    }
    // Earlier merged maps win over later ones, and nothing here is merged
    // further: one level is what configuration files use.
    for (const YAML::Node& m : merged) {
        for (const auto& item : m) {
            if (!item.first.IsScalar() || is_merge_key(item.first)) continue;
            entries.try_emplace(text::lower(item.first.Scalar()), value_of(item.second));
        }
    }
    return std::nullopt;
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
    YAML::Node doc;
    try {
        doc = YAML::Load(std::string(text));
    } catch (const YAML::DeepRecursion& e) {
        // yaml-cpp's own guard against stack exhaustion, which names itself "bad file".
        return where(e.mark) + "nesting too deep";
    } catch (const YAML::Exception& e) {
        return where(e.mark) + e.msg;
    }
    Entries entries;
    if (doc.IsMap()) {
        if (auto err = take_map(doc, entries)) return err;
    } else if (!doc.IsNull() && doc.IsDefined()) {
        return where(doc.Mark()) + "the top level is not a map";
    }
    out = std::move(entries);
    return std::nullopt;
}

}  // namespace quorvel::config
