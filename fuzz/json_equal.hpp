// Equality of decoded JSON values as the service reads them: every number a
// 64-bit float, so 1, 1.0 and 1e0 are one value.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

namespace fuzz {

inline double number(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

inline bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number() && b.is_number()) return number(a) == number(b);
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i.key() != j.key() || !json_equal(*i, *j)) return false;
        return true;
    }
    if (a.is_array()) return std::equal(a.begin(), a.end(), b.begin(), json_equal);
    return a == b;
}

}  // namespace fuzz
