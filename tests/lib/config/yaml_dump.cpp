// Reads YAML files with the configuration loader's YAML parser and prints,
// for each file named on the command line, one JSON line with what it read:
//   {"error": "<the parser's message>"}
//   {"values": {"<key>": <value>, ...}}
// where a value is {"kind": "text|number|boolean|null|list|table",
// "text": "...", "items": [<value>, ...]}. yaml_differential.py compares this
// with another YAML reader.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lib/config/formats.hpp"

namespace {

using quorvel::config::Kind;
using quorvel::config::Value;

nlohmann::json to_json(const Value& v) {
    static constexpr const char* kinds[] = {"text", "number", "boolean", "null", "list", "table"};
    nlohmann::json items = nlohmann::json::array();
    for (const Value& item : v.items) items.push_back(to_json(item));
    return {{"kind", kinds[static_cast<int>(v.kind)]}, {"text", v.text}, {"items", items}};
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        if (!file) {
            std::cerr << "cannot open " << argv[i] << "\n";
            return 2;
        }
        std::stringstream text;
        text << file.rdbuf();
        quorvel::config::Entries entries;
        nlohmann::json out;
        if (auto err = quorvel::config::parse_yaml(text.str(), entries)) {
            out["error"] = *err;
        } else {
            out["values"] = nlohmann::json::object();
            for (const auto& [key, value] : entries) out["values"][key] = to_json(value);
        }
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return 0;
}
