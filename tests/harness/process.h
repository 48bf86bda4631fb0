// Running a built program as a user would: arguments, bytes on standard
// input, extra environment, and everything it printed and its exit status.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace y8test {

struct RunOptions {
    std::string input;                                     // bytes on standard input
    std::size_t input_chunk = 0;                           // if > 0: fed in pieces of this size,
                                                           // a moment apart, as a slow pipe delivers
    std::vector<std::pair<std::string, std::string>> env;  // set in the child only
    std::vector<std::string> unset_env;                    // removed in the child only
    std::string cwd;                                       // working directory, if not empty
    std::string argv0;                                     // invocation name; default: the program name
    int timeout_seconds = 60;                              // the child is killed after this
    int uid = -1;                                          // run as this user (and its group), if >= 0
};

struct RunResult {
    int status = -1;  // exit status; 128 + signal number when killed by a signal
    bool signaled = false;
    std::string out;
    std::string err;
};

// The path of a program of the tool set in the build tree.
std::string program_path(const std::string& name);

// The child's side of a run, after fork: standard input, output and error
// from the three descriptors, the options' environment, directory and user,
// then `program` (as for run) with `args`. Never returns.
[[noreturn]] void exec_program(const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& options, int in_fd, int out_fd, int err_fd);

// Runs `program` (a tool set program name, or a path containing '/').
RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// Interruption of a program's writes to its medium, by a preloaded library:
// the k-th write kills the program, or it and every later write fails with
// EIO. With k 0 nothing is interrupted and the writes are only counted. The
// number of writes seen is left in `count_file`. The medium is the block
// device or image file at `medium`; without one, every block device.
enum class FaultMode { kill, fail };
void add_write_fault(RunOptions& options, long k, FaultMode mode, const std::string& count_file,
                     const std::string& medium = "");
long read_write_count(const std::string& count_file);

// The preloaded host faults of the floppy programs (host_faults.cpp): the
// first write to drive A: held until the test lets it go (`ready` and `go`
// FIFOs, not empty), and the writes to regular files under `full_dir` (not
// empty) failing as on a full disk.
void add_host_faults(RunOptions& options, const std::string& ready, const std::string& go, const std::string& full_dir);

// The path of a system tool by its name: on PATH, else where Debian puts
// the administrator's tools (/usr/sbin, /sbin), which an ordinary user's
// PATH lacks; empty when it is nowhere.
[[nodiscard]] std::string find_tool(const std::string& name);
// Empty when every tool named is there, else why a test that needs them
// cannot run ("needs getfattr (not found)").
[[nodiscard]] std::string tools_missing(const std::vector<std::string>& names);

// Runs a shell command line with /bin/sh -c; for set-up steps such as losetup.
RunResult run_shell(const std::string& command_line, const RunOptions& options = {});

// The line the volume library adds to "is locked!" when this process (where
// a test holds the lock) or program `name` with process id `pid` holds it.
std::string held_by();
std::string held_by(const std::string& name, long pid);

}  // namespace y8test
