#include "lib/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/config/formats.hpp"
#include "lib/flags/flags.hpp"

namespace quorvel::config {

namespace {

// A configuration file is small; anything past this is not one (a link to a
// device, say), and reading on would only eat memory.
constexpr std::size_t max_file_size = 64u << 20;

// The reason part of a system error, lower-cased at the start the way Go
// writes errno texts ("permission denied", "is a directory").
std::string reason(int err) {
    char buf[256];
    std::string s = strerror_r(err, buf, sizeof buf);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::string system_error(std::string_view op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + reason(err);
}

// The working directory. $PWD is preferred when it names the same directory,
// so a directory reached through a symbolic link keeps the name the user
// started from.
std::string working_dir() {
    struct stat dot {};
    if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/' && ::stat(".", &dot) == 0) {
        struct stat there {};
        if (::stat(pwd, &there) == 0 && there.st_dev == dot.st_dev && there.st_ino == dot.st_ino) return pwd;
    }
    std::string out;
    if (char* cwd = ::getcwd(nullptr, 0)) {
        out = cwd;
        std::free(cwd);
    }
    return out;
}

std::optional<std::string> read_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error("open", path, errno);
    std::optional<std::string> error;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = system_error("read", path, errno);
            break;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > max_file_size) {
            error = system_error("read", path, EFBIG);
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return error;
}

}  // namespace

std::string clean_path(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    const std::size_t n = path.size();
    std::string out;
    std::size_t r = 0;
    std::size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
    if (rooted) {
        out = "/";
        r = dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                std::size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out.push_back('/');
                out += "..";
                dotdot = out.size();
            }
        } else {
            if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
            for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
        }
    }
    return out.empty() ? "." : out;
}

void Loader::set_base_name(std::string name) { base_ = std::move(name); }

void Loader::add_search_dir(const std::string& dir) {
    std::string abs = dir;
    if (abs.empty() || abs[0] != '/') {
        // Without a known working directory the path stays relative, which
        // still names the right place for the lookups.
        if (std::string wd = working_dir(); !wd.empty()) abs = wd + "/" + abs;
    }
    abs = clean_path(abs);
    for (const std::string& d : dirs_) {
        if (d == abs) return;
    }
    dirs_.push_back(std::move(abs));
}

void Loader::set_default(std::string key, std::string value) { defaults_[text::lowered(key)] = std::move(value); }

std::optional<std::string> Loader::read() {
    file_.clear();
    file_used_.clear();
    lists_as_text_ = false;
    for (const std::string& dir : dirs_) {
        for (const Format& format : formats) {
            std::string path = clean_path(dir + "/" + base_ + "." + std::string(format.extension));
            struct stat st {};
            // Anything stat() can look up counts, a directory or an unreadable file
            // included: it ends the search and then fails below.
            if (::stat(path.c_str(), &st) != 0) continue;
            std::string contents;
            if (auto err = read_file(path, contents)) return err;
            Entries entries;
            if (auto err = format.parse(contents, entries)) return "While parsing config: " + *err;
            file_ = std::move(entries);
            file_used_ = std::move(path);
            lists_as_text_ = format.lists_as_text;
            return std::nullopt;
        }
    }
    std::string list = "[";
    for (std::size_t i = 0; i < dirs_.size(); ++i) {
        if (i > 0) list += " ";
        list += dirs_[i];
    }
    list += "]";
    return "Config File " + flags::quote(base_) + " Not Found in " + flags::quote(list);
}

std::optional<Value> Loader::get(std::string_view key) const {
    const std::string k = text::lowered(key);
    if (auto it = file_.find(k); it != file_.end() && it->second.kind != Kind::null) return it->second;
    if (auto it = defaults_.find(k); it != defaults_.end()) return Value{Kind::text, it->second};
    return std::nullopt;
}

std::optional<Value> Loader::get_list(std::string_view key) const {
    std::optional<Value> v = get(key);
    if (!v || !lists_as_text_ || v->kind != Kind::text) return v;
    Value list{Kind::list, {}};
    if (v->text.empty()) return list;
    std::string_view rest = v->text;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view element = quorvel::text::trim(rest.substr(0, comma));
        list.items.push_back(Value{Kind::text, std::string(element)});
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return list;
}

std::vector<std::string> Loader::file_keys() const {
    std::vector<std::string> keys;
    keys.reserve(file_.size());
    for (const auto& [key, value] : file_) keys.push_back(key);
    return keys;
}

}  // namespace quorvel::config
