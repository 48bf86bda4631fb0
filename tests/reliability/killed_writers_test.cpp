// The programs that write files, killed (SIGKILL) at random points of their
// runs, fifty times each: every output is the old file or the whole new
// one, and nothing else is left in its directory but, for a kill in the
// moment between a file's link under a temporary name and its rename over
// the old one, that temporary name, which the next run that comes as far
// as its first file removes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "loop_device.h"
#include "process.h"

using namespace y8test;
namespace fs = std::filesystem;

namespace {

class KilledWriters : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir.path + "/" + name; }

    // Runs `program` to its end with its output streams discarded; how long it took.
    std::chrono::microseconds run_whole(const std::string& program, const std::vector<std::string>& args) {
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = run(program, args, fixed_time);
        EXPECT_EQ(r.status, 0) << r.err;
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }

    // Starts `program`, kills it `after` later (or finds it ended), and
    // reaps it. Its process number.
    static pid_t run_killed(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::microseconds after) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) exec_program(program, args, fixed_time, null, null, null);
        ::close(null);
        if (pid < 0) return -1;
        std::this_thread::sleep_for(after);
        (void)::kill(pid, SIGKILL);
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid ? pid : -1;
    }

    // Fifty runs of `program`, each killed at a random point of the time a
    // whole run takes (or a little after its end); after each, `out` holds
    // only names of `whole` (the outputs of a whole run, by name) or of
    // `old` (what was there before), each with one of those contents, and
    // perhaps temporary names of the runs killed (`prefix`, the process, a
    // dash); after a last whole run, only the names of `whole`.
    void kill_fifty_times(const std::string& program, const std::vector<std::string>& args, const std::string& out,
                          const std::map<std::string, std::vector<std::uint8_t>>& whole,
                          const std::map<std::string, std::vector<std::uint8_t>>& old, const std::string& prefix) {
        std::mt19937 random(31);
        const std::chrono::microseconds length = run_whole(program, args);
        std::uniform_int_distribution<long> point(0, length.count() * 6 / 5);
        std::vector<std::string> temporary;  // the names the killed runs' temporary files begin with
        for (int i = 0; i < 50; ++i) {
            for (const auto& [name, bytes] : old) write_file(out + "/" + name, bytes);
            const std::chrono::microseconds after(point(random));
            SCOPED_TRACE("run " + std::to_string(i) + ", killed after " + std::to_string(after.count()) + " us of " +
                         std::to_string(length.count()));
            const pid_t killed = run_killed(program, args, after);
            ASSERT_GT(killed, 0);
            temporary.push_back(prefix + std::to_string(killed) + "-");
            for (const std::string& name : entries_of(out)) {
                SCOPED_TRACE(name);
                if (std::any_of(temporary.begin(), temporary.end(),
                                [&name](const std::string& start) { return name.starts_with(start); })) {
                    continue;
                }
                const auto made = whole.find(name);
                const auto kept = old.find(name);
                ASSERT_TRUE(made != whole.end() || kept != old.end()) << "left behind";
                const std::vector<std::uint8_t> bytes = read_file(out + "/" + name);
                EXPECT_TRUE((made != whole.end() && bytes == made->second) ||
                            (kept != old.end() && bytes == kept->second))
                    << "part of an output";
            }
        }
        (void)run_whole(program, args);
        for (const std::string& name : entries_of(out)) EXPECT_TRUE(whole.contains(name)) << name << " left behind";
    }

    TempDir dir;
    // Objects made at one time, whatever the run.
    inline static const RunOptions fixed_time{.env = {{"SOURCE_DATE_EPOCH", "1"}}};
};

TEST_F(KilledWriters, Volbuild) {
    fs::create_directories(path("in"));
    fs::create_directories(path("out"));
    write_file(path("in/big"), sample_bytes(3u << 20, 1));
    for (int i = 0; i < 20; ++i) write_file(path("in/f" + std::to_string(i)), sample_bytes(5000 + i, i));
    const std::vector<std::string> args = {"-q", "--force", "-o", path("out/v.img"), path("in")};
    ASSERT_EQ(run("volbuild", args, fixed_time).status, 0);
    kill_fifty_times("volbuild", args, path("out"), {{"v.img", read_file(path("out/v.img"))}},
                     {{"v.img", {'o', 'l', 'd'}}}, ".volbuild-");
}

TEST_F(KilledWriters, Objwrap) {
    fs::create_directories(path("out"));
    write_file(path("big"), sample_bytes(3u << 20, 2));
    const std::vector<std::string> args = {"-f", path("big"), "-t", "DATA", "-n", "big", "-o", path("out/big.y8")};
    ASSERT_EQ(run("objwrap", args, fixed_time).status, 0);
    kill_fifty_times("objwrap", args, path("out"), {{"big.y8", read_file(path("out/big.y8"))}},
                     {{"big.y8", {'o', 'l', 'd'}}}, ".objwrap-");
}

TEST_F(KilledWriters, VolgetAll) {
    fs::create_directories(path("in"));
    fs::create_directories(path("out"));
    std::map<std::string, std::vector<std::uint8_t>> whole;
    for (int i = 0; i < 15; ++i) {
        const std::string name = "o" + std::to_string(i);
        write_file(path("in/" + name), sample_bytes((64u << 10) + 100 * i, i));
        whole[name] = read_file(path("in/" + name));
    }
    ASSERT_EQ(run("volbuild", {"-q", "-o", path("v.img"), path("in")}).status, 0);
    kill_fifty_times("volget", {"-i", path("v.img"), "--all", "--force", "-o", path("out")}, path("out"), whole, {},
                     ".volget-");
    fs::create_directories(path("one"));
    kill_fifty_times("volget", {"-i", path("v.img"), "-m", "o3", "--force", "-o", path("one/o3")}, path("one"),
                     {{"o3", whole["o3"]}}, {{"o3", {'o', 'l', 'd'}}}, ".volget-");
}

}  // namespace
