#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace y8test {

TerminalRun::TerminalRun(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    const std::string slave_name = name;
    slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setsid();
        const int tty = ::open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
        if (tty < 0) _exit(126);
        ::ioctl(tty, TIOCSCTTY, 0);
        exec_program(program, args, options, tty, tty, tty);
    }
}

TerminalRun::~TerminalRun() {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

void TerminalRun::read_available(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) shown_.append(buffer, static_cast<std::size_t>(n));
}

// The terminal hands what the program wrote on to the reading side a moment
// later, also after the program has ended: only once no one holds the
// program's side any more does a read past the last byte fail (EIO), and
// that is the end of what it showed.
void TerminalRun::drain(int timeout_ms) {
    if (slave_ >= 0) {
        ::tcgetattr(slave_, &final_modes_);
        ::close(slave_);
        slave_ = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        shown_.append(buffer, static_cast<std::size_t>(n));
    }
}

// True once the program has ended, with everything it wrote read.
bool TerminalRun::reap() {
    if (status_ >= 0) return true;
    if (pid_ <= 0) return false;
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    drain(default_timeout_ms);
    return true;
}

bool TerminalRun::wait_for(std::string_view text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (shown_.find(text) == std::string::npos) {
        if (reap()) return shown_.find(text) != std::string::npos;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        read_available(static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    }
    return true;
}

void TerminalRun::type(std::string_view keys) {
    [[maybe_unused]] const ssize_t n = ::write(master_, keys.data(), keys.size());
}

void TerminalRun::signal(int signal_number) {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, signal_number);
}

int TerminalRun::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reap()) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        read_available(20);  // keeps the program from blocking on a full terminal
    }
    return status_;
}

termios TerminalRun::modes() const {
    if (slave_ < 0) return final_modes_;
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
}

}  // namespace y8test
