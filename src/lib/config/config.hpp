// The configuration-file loader.
//
// A Loader is told a base name, an ordered list of search directories and
// text defaults; read() then finds the first existing file named
// <dir>/<base>.<ext> (extensions tried in the order json, toml, yaml, yml,
// properties, props, prop, hcl within each directory), parses it by the
// format its extension names, and keeps the file's top-level values under
// lower-cased keys. File values and defaults are kept apart and only meet in
// get(), so a key the file gives as null still falls back to its default
// while an empty text from the file does not.
//
// This layer knows no key names of its own; the caller decides which keys
// matter, which of them are lists, and what to do with values that are not
// text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::config {

enum class Kind { text, number, boolean, null, list, table };

struct Value {
    Kind kind = Kind::text;
    // The text for Kind::text; for numbers and booleans the scalar as the file
    // wrote it (TOML numbers, and JSON integers, as the parser renders them);
    // empty for null, list and table.
    std::string text;
    // For a top-level Kind::list, its elements in order, each a Value of its
    // own without items (an element that is a list or a table keeps only its
    // kind). Empty for every other value.
    std::vector<Value> items{};

    friend bool operator==(const Value&, const Value&) = default;
};

// Top-level values of one parsed file, keys lower-cased.
using Entries = std::map<std::string, Value>;

class Loader {
  public:
    void set_base_name(std::string name);

    // Adds a search directory as a clean absolute path: a relative one is taken
    // from the working directory at this moment ("." is the working directory),
    // "/etc/quorvel/" becomes "/etc/quorvel". A directory already in the list
    // is not added again.
    void add_search_dir(const std::string& dir);

    // Keys are case-insensitive.
    void set_default(std::string key, std::string value);

    // Finds, reads and parses the file. Returns std::nullopt on success, else
    // the error text:
    //   Config File "<base>" Not Found in "[<dir> <dir> ...]"
    //     (both quoted the way Go's %q does: backslash escapes for '"', '\\'
    //     and characters that cannot be printed)
    //   open <path>: <reason>   /   read <path>: <reason>
    //   While parsing config: <the parser's message>
    // Values of an earlier read() are dropped first.
    std::optional<std::string> read();

    // The file's value where the file has the key with a value that is not
    // null, else the key's default (as text), else nullopt.
    std::optional<Value> get(std::string_view key) const;

    // get() for a setting that is a list. In a format whose values are all
    // text (properties), a list is written as one text of comma-separated
    // elements: such a value comes back as a Kind::list of its elements, each
    // without the blanks around it (an empty text is an empty list). In the
    // other formats this is get().
    std::optional<Value> get_list(std::string_view key) const;

    // The file's keys (lower-cased, in byte order), whatever their values.
    std::vector<std::string> file_keys() const;

    const std::vector<std::string>& search_dirs() const { return dirs_; }
    // The path of the file read; empty before a successful read().
    const std::string& file_used() const { return file_used_; }

  private:
    std::string base_;
    std::vector<std::string> dirs_;
    std::map<std::string, std::string> defaults_;
    Entries file_;
    std::string file_used_;
    bool lists_as_text_ = false;
};

// Go's filepath.Clean: the shortest lexically equal path ("" gives ".").
std::string clean_path(std::string_view path);

}  // namespace quorvel::config
