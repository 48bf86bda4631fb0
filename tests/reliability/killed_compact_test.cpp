// volcompact killed (SIGKILL) at random points of its run: after each kill
// every object reads back by its name with its bytes, and the volume checks
// clean or is made clean by a repair that gives up nothing; run again, the
// compaction finishes. Thirty kills in `make check`, two hundred in `make crash`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crash_states.h"
#include "files.h"
#include "loop_device.h"
#include "process.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t medium_sectors = 65536;  // 32 MiB

class CrashKilledCompaction : public ::testing::Test {
protected:
    // Sixty slots in fifteen table sectors, every third one deleted, runs of
    // up to 800 sectors each filled with bytes of their own.
    void SetUp() override {
        std::vector<EntryPlan> entries;
        std::mt19937 random(7);
        std::uniform_int_distribution<std::uint32_t> length(1, 800);
        std::uint32_t at = 5 + 15;
        for (int k = 0; k < 60; ++k) {
            EntryPlan e{.name = "o" + std::to_string(k), .sectors = length(random), .start = at};
            if (k % 3 == 1) e.flags = 1;
            at += e.sectors;
            entries.push_back(e);
        }
        write_file(image, Bytes(std::size_t{medium_sectors} * f::sector_size, 0));
        write_volume(image, {.max_objects = 64, .max_sectors = medium_sectors, .first_avail = at}, entries);
        for (const EntryPlan& e : entries) {
            const std::string data = sample_bytes(std::size_t{e.sectors} * f::sector_size, static_cast<int>(e.start));
            write_bytes(image, std::uint64_t{e.start} * f::sector_size, Bytes(data.begin(), data.end()));
            if (e.flags == 0) objects[e.name] = Bytes(data.begin(), data.end());
        }
        original = read_file(image);
    }

    // Why the image does not hold every object by name with its bytes, or "".
    std::string objects_kept() const {
        y8fs_volume* volume = y8fs_open_volume(image.c_str(), y8fs_kind::image, 1);
        if (volume == nullptr) return "the volume does not open";
        std::string why;
        std::size_t live = 0;
        for (const mhead& r : y8fs_table(*volume)) live += f::is_deleted(r) ? 0 : 1;
        if (live != objects.size()) why = std::to_string(live) + " live entries";
        for (const auto& [name, bytes] : objects) {
            const int index = y8fs_lookup(volume, name.c_str(), nullptr);
            if (index < 0) {
                why += name + " is gone; ";
                continue;
            }
            const mhead& r = volume->table[index];
            if (read_bytes(image, std::uint64_t{f::get(r, f::rec::start)} * f::sector_size, bytes.size()) != bytes) {
                why += name + " lost its bytes; ";
            }
        }
        if (y8fs_close(volume) != 0) why += "the volume does not close";
        return why;
    }

    TempDir dir;
    std::string image = dir.path + "/medium.img";
    std::map<std::string, Bytes> objects;
    Bytes original;
};

TEST_F(CrashKilledCompaction, EveryObjectSurvivesAKillAnywhere) {
    const auto begin = std::chrono::steady_clock::now();
    const RunResult whole = run("volcompact", {"-y", "-q", "-i", image});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const long length =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ(objects_kept(), "");
    std::mt19937 random(11);
    std::uniform_int_distribution<long> point(0, length);
    const int runs = crash_full_from_environment() ? 200 : 30;
    int repaired = 0;
    for (int i = 0; i < runs; ++i) {
        write_file(image, original);
        const long after = point(random);
        SCOPED_TRACE("run " + std::to_string(i) + ", killed after " + std::to_string(after) + " us of " +
                     std::to_string(length));
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ASSERT_GE(null, 0);
        const pid_t pid = ::fork();
        if (pid == 0) exec_program("volcompact", {"-y", "-q", "-i", image}, {}, null, null, null);
        ::close(null);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(after));
        (void)::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        const RunResult check = run("volcheck", {"-q", "-i", image});
        if (check.status != 0) {
            ++repaired;
            const RunResult repair = run("volcheck", {"-q", "-i", image, "--repair"});
            EXPECT_EQ(repair.status, 1) << check.out << repair.out << repair.err;
            EXPECT_EQ(run("volcheck", {"-q", "-i", image}).status, 0);
        }
        EXPECT_EQ(objects_kept(), "");
        if (i % 10 == 0) {
            const RunResult again = run("volcompact", {"-y", "-q", "-i", image});
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(objects_kept(), "");
            const RunResult plan = run("volcompact", {"-n", "-i", image});
            EXPECT_TRUE(plan.out.starts_with("Objects to move: 0 of 40 (0 bytes). Deleted slots to drop: 0.\n"))
                << plan.out;
        }
    }
    std::printf("[ KILLS    ] %d runs of %ld us each killed, %d repaired without -y\n", runs, length, repaired);
}

}  // namespace
