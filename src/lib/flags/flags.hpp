// The command-line option parser, single-dash convention:
// -name, --name, -name=value; boolean options never take the next argument;
// parsing stops at the first non-option, at a lone "-", and after "--".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::flags {

struct BoolFlag {
    std::string name;
    std::string help;
    bool value = false;
};

enum class Outcome {
    ok,
    help,   // -h or -help: the usage text was written
    error,  // a wrong option: its message and the usage text were written
};

class FlagSet {
  public:
    explicit FlagSet(std::string program) : program_(std::move(program)) {}

    // Defines a boolean option; the pointer stays valid for the set's life.
    const bool* define_bool(std::string name, bool def, std::string help);

    // Parses the arguments (without the program name). Messages for wrong
    // options and the usage text are appended to `diagnostics`.
    Outcome parse(const std::vector<std::string>& args, std::string& diagnostics);

    // Arguments left after parsing stopped.
    const std::vector<std::string>& rest() const { return rest_; }

    std::string usage() const;

  private:
    std::string program_;
    std::vector<std::unique_ptr<BoolFlag>> flags_;
    std::vector<std::string> rest_;
};

// Quotes a text with double quotes and backslash escapes, leaving printable
// characters as they are ("a\"b" -> "\"a\\\"b\"", a tab -> "\t",
// an invalid byte -> "\xff").
std::string quote(std::string_view s);

}  // namespace quorvel::flags
