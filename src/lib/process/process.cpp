#include "lib/process/process.hpp"

#include "lib/text/ascii.hpp"

#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace quorvel::process {

namespace {

// Output past this is read and dropped, so the child never blocks on a full pipe.
constexpr std::size_t kMaxOutput = 1u << 20;

std::string errno_text(int err) { return std::generic_category().message(err); }

// "10s", "1.5s", "250ms": the limit as the log line shows it.
std::string duration_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string text = std::to_string(ms / 1000);
    if (auto frac = ms % 1000) {
        std::string digits = std::to_string(1000 + frac).substr(1);
        while (digits.back() == '0') digits.pop_back();
        text += "." + digits;
    }
    return text + "s";
}

std::string status_text(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return {};
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        std::string name;
        if (const char* d = sigdescr_np(sig)) {
            name = d;
            for (char& c : name) c = text::lower(c);
        } else {
            name = "signal " + std::to_string(sig);
        }
        if (WCOREDUMP(status)) name += " (core dumped)";
        return "signal: " + name;
    }
    return "unexpected wait status " + std::to_string(status);
}

// Owns the spawn attributes and file actions for the duration of one spawn.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts /bin/bash -c command as the leader of a new process group; its
// standard output goes to out_fd (or the null device when out_fd < 0).
// Returns 0 or an errno value.
int spawn_shell(const std::string& command, int out_fd, pid_t& pid) {
    SpawnSetup s;
    // The daemon's signal mask and dispositions are not the child's business.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&s.actions, out_fd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The child gets nothing else: no copy of a connection (the PBX session,
    // a collector socket) that would keep it open after the daemon closes it.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);

    std::string arg0 = "/bin/bash", arg1 = "-c", arg2 = command;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    return posix_spawn(&pid, "/bin/bash", &s.actions, &s.attr, argv, environ);
}

// One running child, owned by the callbacks that wait on it. Everything runs
// on the caller's executor, so nothing here is locked.
class Run : public std::enable_shared_from_this<Run> {
  public:
    Run(asio::any_io_executor ex, pid_t pid, int out_fd, int pid_fd, Options options, rt::Completion<Result> done)
        : pid_(pid), out_(ex), pidfd_(ex), deadline_(ex), poll_(ex), options_(options), done_(std::move(done)) {
        if (out_fd >= 0)
            out_.assign(out_fd);
        else
            eof_ = true;
        if (pid_fd >= 0) pidfd_.assign(pid_fd);
    }

    ~Run() {
        // Only reached without reaping when the loop is torn down mid-run.
        if (!reaped_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void start() {
        if (options_.time_limit > std::chrono::milliseconds::zero()) {
            deadline_.expires_after(options_.time_limit);
            deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
                if (!ec) self->on_deadline();
            });
        }
        if (!eof_) read();
        if (pidfd_.is_open())
            wait_exit();
        else
            poll_exit(std::chrono::milliseconds(1));
    }

  private:
    void read() {
        out_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
            auto& r = *self;
            if (n > 0 && r.result_.output.size() < kMaxOutput)
                r.result_.output.append(r.buf_.data(), std::min(n, kMaxOutput - r.result_.output.size()));
            if (ec) {
                r.eof_ = true;
                r.close_output();
                r.finish_if_done();
            } else {
                r.read();
            }
        });
    }

    void wait_exit() {
        pidfd_.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](std::error_code ec) {
            if (ec == asio::error::operation_aborted) return;
            if (!self->try_reap()) self->wait_exit();
        });
    }

    // Without pidfd (old kernel, or a filter that forbids it): poll, backing off.
    void poll_exit(std::chrono::milliseconds every) {
        poll_.expires_after(every);
        poll_.async_wait([self = shared_from_this(), every](std::error_code ec) {
            if (ec) return;
            if (!self->try_reap()) self->poll_exit(std::min(every * 2, std::chrono::milliseconds(100)));
        });
    }

    bool try_reap() {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == 0) return false;
        reaped_ = true;
        exit_error_ = r < 0 ? "wait: " + errno_text(errno) : status_text(status);
        std::error_code ignored;
        if (pidfd_.is_open()) pidfd_.close(ignored);
        finish_if_done();
        return true;
    }

    void on_deadline() {
        timed_out_ = true;
        // The whole group: the shell's own children go too. Even after the
        // leader is reaped its id stays reserved while the group has members,
        // and members are what can still hold the pipe open.
        kill(-pid_, SIGKILL);
        // Whoever holds the pipe from outside the group is not waited for.
        close_output();
    }

    void close_output() {
        std::error_code ignored;
        if (out_.is_open()) out_.close(ignored);
    }

    void finish_if_done() {
        if (!reaped_ || !eof_ || !done_) return;
        deadline_.cancel();
        if (timed_out_)
            result_.error = "time limit of " + duration_text(options_.time_limit) + " exceeded";
        else
            result_.error = exit_error_;
        done_(std::move(result_));
    }

    pid_t pid_;
    asio::posix::stream_descriptor out_;
    asio::posix::stream_descriptor pidfd_;
    asio::steady_timer deadline_;
    asio::steady_timer poll_;
    Options options_;
    rt::Completion<Result> done_;
    std::array<char, 64 * 1024> buf_;
    Result result_;
    std::string exit_error_;
    bool reaped_ = false;
    bool eof_ = false;
    bool timed_out_ = false;
};

void launch(asio::any_io_executor ex, const std::string& command, Options options, rt::Completion<Result> done) {
    int fds[2] = {-1, -1};
    if (options.capture_stdout && pipe2(fds, O_CLOEXEC) != 0) {
        done(Result{"pipe: " + errno_text(errno), {}});
        return;
    }
    pid_t pid = 0;
    const int err = spawn_shell(command, fds[1], pid);
    if (fds[1] >= 0) close(fds[1]);
    if (err != 0) {
        if (fds[0] >= 0) close(fds[0]);
        done(Result{"start /bin/bash: " + errno_text(err), {}});
        return;
    }
    const int pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    auto run = std::make_shared<Run>(ex, pid, fds[0], pid_fd, options, std::move(done));
    run->start();
}

}  // namespace

rt::Task<Result> run_shell(std::string command, Options options) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [&](auto handler) { launch(ex, command, options, rt::Completion<Result>(std::move(handler))); },
        asio::use_awaitable);
}

}  // namespace quorvel::process
