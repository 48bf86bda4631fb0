#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace y8test {

std::string program_path(const std::string& name) { return std::string(Y8_BIN_DIR) + "/" + name; }

namespace {

[[noreturn]] void exec_child(const std::string& path, const std::vector<std::string>& argv_strings,
                             const RunOptions& options, int in_fd, int out_fd, int err_fd) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    for (const auto& name : options.unset_env) ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.uid >= 0) {
        ::setgroups(0, nullptr);
        if (::setgid(static_cast<gid_t>(options.uid)) != 0 || ::setuid(static_cast<uid_t>(options.uid)) != 0) {
            _exit(126);
        }
    }
    std::vector<char*> argv;
    for (const auto& a : argv_strings) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(path.c_str(), argv.data());
    // Say why on the child's standard error, so that a failed start names its cause.
    const std::string why = "exec " + path + ": " + std::strerror(errno) + "\n";
    (void)!::write(2, why.data(), why.size());
    _exit(127);
}

RunResult run_path(const std::string& path, std::vector<std::string> argv, const RunOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that does not read its input must not kill us
    int in[2], out[2], err[2];
    // The copies that dup2 makes on 0 to 2 do not carry the close-on-exec flag, so they survive
    // the exec. A failure here returns the default result, with status -1.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(path, argv, options, in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    RunResult result;
    std::size_t written = 0;
    int in_fd = in[1];
    // With no input the pipe is closed at once and the child reads end of file. Otherwise writes
    // must not block, or the parent could stand still in one while the child waits for its output
    // to be read.
    if (options.input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    bool out_open = true, err_open = true, killed = false;
    // Ends when both outputs reach end of file, not when the child exits: a background process
    // that inherited them keeps the loop going.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        // Waking every 100 ms lets the deadline be checked even when the child is silent.
        const int ready = ::poll(fds, static_cast<nfds_t>(n), 100);
        if (std::chrono::steady_clock::now() > deadline && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        if (ready <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                std::size_t piece = options.input.size() - written;
                // Ten bytes in chunks of four go out as 4, 4 and 2.
                if (options.input_chunk > 0) piece = std::min(piece, options.input_chunk);
                const ssize_t w = ::write(in_fd, options.input.data() + written, piece);
                if (w > 0) written += static_cast<std::size_t>(w);
                // Long enough for the reader to take the piece before the next one.
                if (options.input_chunk > 0) ::usleep(2000);
                // EAGAIN means a full pipe and is tried again later. Another error, such as EPIPE
                // from a child that closed its input, counts the rest as written, so the pipe is
                // closed and the outputs are still collected.
                if (w < 0 && errno != EAGAIN) written = options.input.size();
                if (written >= options.input.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buffer[65536];
            // A hang-up also sets revents, and the read then returns what is left before it
            // returns 0, so the last output is not lost.
            const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
            std::string& sink = fds[i].fd == out[0] ? result.out : result.err;
            if (r > 0) {
                sink.append(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                (fds[i].fd == out[0] ? out_open : err_open) = false;
            }
        }
    }
    // The child may close its outputs before it has taken all its input.
    if (in_fd >= 0) ::close(in_fd);
    ::close(out[0]);
    ::close(err[0]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signaled = true;
        // A child killed at the deadline by SIGKILL, signal 9, gives 137.
        result.status = 128 + WTERMSIG(wstatus);
    }
    return result;
}

}  // namespace

namespace {

// The path to execute and the argument vector, invocation name first.
std::pair<std::string, std::vector<std::string>> command_of(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const RunOptions& options) {
    const bool is_path = program.find('/') != std::string::npos;
    std::vector<std::string> argv;
    // A given argv0 changes only the name the program sees; the file to execute still follows from
    // `program`.
    argv.push_back(options.argv0.empty() ? program : options.argv0);
    argv.insert(argv.end(), args.begin(), args.end());
    return {is_path ? program : program_path(program), argv};
}

}  // namespace

void exec_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
                  int in_fd, int out_fd, int err_fd) {
    const auto [path, argv] = command_of(program, args, options);
    exec_child(path, argv, options, in_fd, out_fd, err_fd);
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    const auto [path, argv] = command_of(program, args, options);
    return run_path(path, argv, options);
}

void add_write_fault(RunOptions& options, long k, FaultMode mode, const std::string& count_file,
                     const std::string& medium) {
    options.env.push_back({"LD_PRELOAD", Y8_WRITE_FAULT_LIB});
    if (!medium.empty()) options.env.push_back({"Y8_FAULT_MEDIUM", medium});
    options.env.push_back({"Y8_FAULT_AT", std::to_string(k)});
    options.env.push_back({"Y8_FAULT_MODE", mode == FaultMode::kill ? "kill" : "fail"});
    options.env.push_back({"Y8_FAULT_COUNT", count_file});
    // A sanitized program wants its runtime first among the libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Extends the value from the test's own environment, not one already in options.env; being
    // appended later, this pair replaces such a one in the child.
    options.env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
}

// Sets LD_PRELOAD just as add_write_fault does, so when both are applied to the same options, only
// the library added last is loaded.
void add_host_faults(RunOptions& options, const std::string& ready, const std::string& go,
                     const std::string& full_dir) {
    options.env.push_back({"LD_PRELOAD", Y8_HOST_FAULTS_LIB});
    if (!ready.empty()) {
        options.env.push_back({"Y8_HOLD_READY", ready});
        options.env.push_back({"Y8_HOLD_GO", go});
    }
    if (!full_dir.empty()) options.env.push_back({"Y8_FULL_DIR", full_dir});
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
}

// Gives -1 when the file is missing or does not begin with a number, which keeps that case apart
// from a true count of 0.
long read_write_count(const std::string& count_file) {
    std::FILE* f = std::fopen(count_file.c_str(), "r");
    if (f == nullptr) return -1;
    long count = -1;
    if (std::fscanf(f, "%ld", &count) != 1) count = -1;
    std::fclose(f);
    return count;
}

std::string find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "";
    directories += ":/usr/sbin:/sbin";
    std::size_t begin = 0;
    while (begin <= directories.size()) {
        std::size_t end = directories.find(':', begin);
        if (end == std::string::npos) end = directories.size();
        const std::string directory = directories.substr(begin, end - begin);
        begin = end + 1;
        if (directory.empty()) continue;
        const std::string candidate = directory + "/" + name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::string tools_missing(const std::vector<std::string>& names) {
    std::string missing;
    for (const std::string& name : names) {
        if (find_tool(name).empty()) missing += (missing.empty() ? "" : ", ") + name;
    }
    return missing.empty() ? "" : "needs " + missing + " (not found)";
}

RunResult run_shell(const std::string& command_line, const RunOptions& options) {
    return run_path("/bin/sh", {"sh", "-c", command_line}, options);
}

std::string held_by(const std::string& name, long pid) {
    return "y8fs_open: held by " + name + " (pid " + std::to_string(pid) + ")\n";
}

std::string held_by() {
    std::FILE* file = std::fopen("/proc/self/comm", "re");
    char name[64] = "";
    if (file != nullptr) {
        if (std::fgets(name, sizeof name, file) == nullptr) name[0] = '\0';
        std::fclose(file);
    }
    std::string text = name;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return held_by(text, ::getpid());
}

}  // namespace y8test
