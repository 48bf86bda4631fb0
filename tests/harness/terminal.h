// Running a built program on a pseudo-terminal, as a user at a terminal
// would: the program's standard input, output and error are the terminal,
// the test reads what it shows, types keys and sends signals while it runs.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace y8test {

class TerminalRun {
public:
    // Starts `program` (a tool set program name, or a path containing '/')
    // with RunOptions' env, unset_env, cwd, uid and argv0; `input` is ignored.
    TerminalRun(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});
    ~TerminalRun();
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    // Reads until everything shown so far contains `text` (true), or the
    // program has ended and all it wrote is read, or `timeout_ms` passes (false).
    bool wait_for(std::string_view text, int timeout_ms = default_timeout_ms);
    // Everything the program has shown, as the terminal got it ("\n" arrives as "\r\n").
    [[nodiscard]] const std::string& shown() const { return shown_; }
    // Types bytes at the keyboard.
    void type(std::string_view keys);
    void signal(int signal_number);
    // Waits for the end and reads everything the program wrote; the exit
    // status, 128 + signal when killed, -1 on timeout.
    int wait_exit(int timeout_ms = default_timeout_ms);
    // The terminal's current modes, as the program left them.
    [[nodiscard]] termios modes() const;

    // Generous: a busy machine may take seconds to schedule the program.
    static constexpr int default_timeout_ms = 30000;

private:
    void read_available(int timeout_ms);
    bool reap();
    void drain(int timeout_ms);

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;         // kept open so that the modes outlive the program, until drained
    termios final_modes_{};  // the modes at the end, once slave_ is closed
    std::string shown_;
    int status_ = -1;
};

}  // namespace y8test
