// Shared by the configuration tests: readable values in failure messages,
// shorthands for expected entries, and a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "lib/config/config.hpp"

namespace quorvel::config {

inline void PrintTo(const Value& v, std::ostream* os) {
    static constexpr const char* names[] = {"text", "number", "boolean", "null", "list", "table"};
    *os << names[static_cast<int>(v.kind)] << "(\"" << v.text << "\")";
    if (!v.items.empty()) {
        *os << "[";
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i > 0) *os << ", ";
            PrintTo(v.items[i], os);
        }
        *os << "]";
    }
}

}  // namespace quorvel::config

namespace quorvel::config::testing {

inline Value str(std::string s) { return {Kind::text, std::move(s)}; }
inline Value num(std::string s) { return {Kind::number, std::move(s)}; }
inline Value boolean(std::string s) { return {Kind::boolean, std::move(s)}; }
inline const Value null{Kind::null, {}};
inline const Value list{Kind::list, {}};
// A list with these elements.
inline Value list_of(std::vector<Value> items) { return {Kind::list, {}, std::move(items)}; }
inline const Value table{Kind::table, {}};

// A fresh directory under /tmp, removed with everything in it at the end.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = "/tmp/quorvel-config-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }

    // Writes `contents` to <dir>/<name>, making parent directories.
    std::string write(const std::string& name, const std::string& contents) const {
        std::filesystem::path p = std::filesystem::path(path_) / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << contents;
        return p.string();
    }

  private:
    std::string path_;
};

}  // namespace quorvel::config::testing
