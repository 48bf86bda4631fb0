// Many programs on one volume at once. Sixteen lanes run side by side, each
// a process that runs volstore, volerase and volshow one after another, so
// that up to sixteen of them hold or want the volume at any moment; a run
// that finds the volume locked is tried again after a pause. The
// interleaving differs from run to run; what is checked holds for every one:
// - each run either does its whole job or fails at once with the lock
//   message, exactly;
// - a listing shows, of a lane's own objects (no other lane touches them),
//   exactly those its stores put there and its erases have not removed;
// - at the end the volume passes the consistency check and holds exactly the
//   objects whose stores succeeded and whose erases did not, with their bytes.
// A store can fail for no other reason: names are the lane's own, and the
// volume has a slot and room for every store of the plan.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "medium.h"
#include "process.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

constexpr int lanes = 16;
constexpr int operations_per_lane = 16;                             // 256 in all, each tried until done
constexpr int max_attempts = 200;                                   // or locked this often
constexpr std::uint32_t max_objects = lanes * operations_per_lane;  // a slot for every store
constexpr std::uint32_t max_object_sectors = 12;
constexpr std::uint32_t medium_sectors = 8192;  // room for every store appended
static_assert(1 + max_objects / 4 + max_objects * max_object_sectors <= medium_sectors);

enum class Kind : char { store = 's', erase = 'e', show = 'l' };

struct Object {
    std::string name;
    std::uint32_t sectors;
    std::uint32_t frames;  // bytes in the last sector
    std::string data;      // whole sectors, the last one zero-filled
    std::string file;      // the object file
};

// What each lane does, fixed by its seed: the kinds of its runs in order,
// and the object that its k-th store stores. An erase removes the lane's
// oldest object still on the volume; with none there, the lane stores.
struct Plan {
    std::uint32_t seed;
    std::string prefix;  // of the lane's object names
    std::vector<Kind> kinds;
    std::vector<Object> objects;
};

Plan make_plan(int lane, const std::string& dir) {
    Plan plan;
    plan.seed = static_cast<std::uint32_t>(1000 + lane);
    std::mt19937 random(plan.seed);
    plan.prefix = "lane" + std::to_string(lane) + "-";
    for (int k = 0; k < operations_per_lane; ++k) {
        const std::uint32_t pick = static_cast<std::uint32_t>(random()) % 10;
        plan.kinds.push_back(pick < 5 ? Kind::store : pick < 8 ? Kind::erase : Kind::show);

        Object o;
        o.name = plan.prefix + std::to_string(k);
        o.sectors = 1 + static_cast<std::uint32_t>(random()) % max_object_sectors;
        o.frames = 1 + static_cast<std::uint32_t>(random()) % 511;
        o.data = sample_bytes((o.sectors - 1) * f::sector_size + o.frames, lane * 100 + k);
        o.data.resize(std::size_t{o.sectors} * f::sector_size, '\0');
        o.file = dir + "/" + o.name + ".y8";
        write_file(o.file,
                   object_file(make_record({.name = o.name, .sectors = o.sectors, .frames = o.frames}), o.data));
        plan.objects.push_back(std::move(o));
    }
    return plan;
}

// What a program says when another one holds the volume, but for the line
// that names the holders (see without_holders).
std::string locked_text(const Medium& medium, const std::string& program, bool readonly) {
    return "y8fs_open: " + medium.path + " is locked!\n" + "y8fs_open: Could not open (" + medium.path +
           ") for reading" + (readonly ? "" : "/writing") + "\n" + program + ": error opening y8fs " + medium.word() +
           " <" + medium.path + ">\n";
}

// `err` without the line that names the lock's holders: which lane holds
// the volume, and whether it still does when the holders are looked for,
// is the race this test runs.
std::string without_holders(const std::string& err) {
    const std::string line = "y8fs_open: held by ";
    const std::size_t at = err.find("\n" + line);
    if (at == std::string::npos) return err;
    const std::size_t end = err.find('\n', at + 1);
    return err.substr(0, at + 1) + (end == std::string::npos ? "" : err.substr(end + 1));
}

// The names of the listing's live entries.
std::set<std::string> listed_names(const std::string& listing) {
    std::set<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("#")) continue;
        const std::size_t from = line.find(": "), to = line.rfind(". Type <");
        if (from == std::string::npos || to == std::string::npos || to < from) continue;
        names.insert(line.substr(from + 2, to - from - 2));
    }
    return names;
}

std::string describe(const std::string& what, const RunResult& r) {
    return what + ": status " + std::to_string(r.status) + (r.signaled ? " (signal)" : "") + "\n--- out\n" + r.out +
           "\n--- err\n" + r.err + "\n";
}

// One lane, in a process of its own: waits for the start, then runs its plan
// and leaves in `log` a line "<kind> <object> done|locked" for each run, or
// ends it with "unexpected" and what the run said.
[[noreturn]] void run_lane(const Medium& medium, const Plan& plan, int start, const std::string& log) {
    char byte;
    while (::read(start, &byte, 1) > 0) {
    }
    std::mt19937 pause(plan.seed);
    std::string lines;
    std::deque<std::size_t> present;  // the lane's objects on the volume, oldest first
    std::size_t next_store = 0;
    int attempts = 0;
    std::size_t step = 0;
    while (step < plan.kinds.size()) {
        Kind kind = plan.kinds[step];
        if (kind == Kind::erase && present.empty()) kind = Kind::store;
        std::size_t object = kind == Kind::store ? next_store : kind == Kind::erase ? present.front() : 0;
        RunResult r;
        bool done = false;
        std::string locked;
        if (kind == Kind::store) {
            const Object& o = plan.objects[object];
            r = run("volstore", medium.with({"-f", o.file}), {.timeout_seconds = 30});
            done = r.out.empty() &&
                   r.err == "Saving <" + o.file + "> as <" + o.name + ">.\nUpdating mhead structure.\nDone!\n";
            locked = locked_text(medium, "volstore", false);
        } else if (kind == Kind::erase) {
            const Object& o = plan.objects[object];
            r = run("volerase", medium.with({"-m", o.name}), {.input = "yes\n", .timeout_seconds = 30});
            done = r.err.empty() && r.out == "About to delete movie <" + o.name + "> from " + medium.word() + " <" +
                                                 medium.path + ">\nAre you REALLY sure? (yes/no):Done!\n";
            locked = locked_text(medium, "volerase", false);
        } else {
            r = run("volshow", medium.first({}), {.timeout_seconds = 30});
            std::set<std::string> own, expected;
            for (const std::string& name : listed_names(r.out)) {
                if (name.starts_with(plan.prefix)) own.insert(name);
            }
            for (const std::size_t i : present) expected.insert(plan.objects[i].name);
            done = r.err.empty() && r.out.starts_with(medium.title() + " <" + medium.path + ">\n") && own == expected;
            locked = locked_text(medium, "volshow", true);
        }
        const std::string run_name = std::string(1, static_cast<char>(kind)) + " " + std::to_string(object);
        if (!r.signaled && r.status == 0 && done) {
            lines += run_name + " done\n";
            if (kind == Kind::store) present.push_back(object);
            if (kind == Kind::store) ++next_store;
            if (kind == Kind::erase) present.pop_front();
            ++step;
            attempts = 0;
        } else if (!r.signaled && r.status == 1 && r.out.empty() && without_holders(r.err) == locked) {
            lines += run_name + " locked\n";
            // A pause, then the same run again, a bounded number of times:
            // runs that fail at once would otherwise use up the plan while
            // one writer syncs. The pause grows with each failure, up to
            // 16 ms, so that waiting lanes leave the processors to the one
            // that holds the volume.
            if (++attempts < max_attempts) {
                const std::uint32_t longest = 1000u << std::min(attempts, 4);  // microseconds
                ::usleep(static_cast<useconds_t>(longest / 2 + pause() % (longest / 2)));
            } else {
                if (kind == Kind::store) ++next_store;
                ++step;
                attempts = 0;
            }
        } else {
            lines += "unexpected\n" + describe(run_name, r);
            break;
        }
    }
    if (step == plan.kinds.size()) lines += "end\n";
    try {
        write_file(log, lines);
    } catch (...) {
        _exit(2);
    }
    _exit(0);
}

// On an image file; LoadBlockDevice: on a loop device, whose lock is the
// device's and its image file's both.
class Load : public MediumTest {
protected:
    std::uint64_t image_size() const override { return std::uint64_t{medium_sectors} * f::sector_size; }
    void SetUp() override {
        MediumTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        write_volume(medium.path, {.max_objects = max_objects, .max_sectors = medium_sectors}, {});
    }
    void sixteen_lanes();
};

class LoadBlockDevice : public Load {
protected:
    bool on_block_device() const override { return true; }
};

TEST_F(Load, SixteenLanesOfStoresErasesAndListings) { sixteen_lanes(); }

TEST_F(LoadBlockDevice, SixteenLanesOfStoresErasesAndListings) { sixteen_lanes(); }

void Load::sixteen_lanes() {
    std::vector<Plan> plans;
    for (int lane = 0; lane < lanes; ++lane) plans.push_back(make_plan(lane, dir.path));

    // Every lane waits on the pipe until the last one is started.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int lane = 0; lane < lanes; ++lane) {
        const pid_t pid = ::fork();
        if (pid < 0) break;
        if (pid == 0) {
            ::close(start[1]);
            run_lane(medium, plans[static_cast<std::size_t>(lane)], start[0],
                     dir.path + "/lane" + std::to_string(lane) + ".log");
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a lane ended with " << status;
    }
    ASSERT_EQ(children.size(), std::size_t{lanes}) << "not every lane could be started";

    // The objects that must be on the volume, from what each run reported.
    std::map<std::string, const Object*> expected;
    int done = 0, locked = 0;
    for (int lane = 0; lane < lanes; ++lane) {
        const Plan& plan = plans[static_cast<std::size_t>(lane)];
        std::istringstream lines(read_text(dir.path + "/lane" + std::to_string(lane) + ".log"));
        int runs = 0;
        bool ended = false;
        for (std::string line; std::getline(lines, line); ++runs) {
            if (line == "unexpected") {
                ADD_FAILURE() << "lane " << lane << ", run " << runs + 1 << " " << lines.rdbuf();
                break;
            }
            if (line == "end") {
                ended = true;
                break;
            }
            char kind = 0;
            std::size_t object = 0;
            std::string outcome;
            std::istringstream(line) >> kind >> object >> outcome;
            if (outcome == "locked") {
                ++locked;
                continue;
            }
            ++done;
            const Object& o = plan.objects.at(object);
            if (kind == static_cast<char>(Kind::store)) expected[o.name] = &o;
            if (kind == static_cast<char>(Kind::erase)) expected.erase(o.name);
        }
        EXPECT_TRUE(ended) << "lane " << lane << " did not finish its plan";
    }
    RecordProperty("done", done);
    RecordProperty("locked", locked);

    // The library's consistency check, on the volume opened as the programs open it.
    y8fs_volume* volume = y8fs_open_volume(medium.path.c_str(), medium.kind, 1);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(y8fs_check(volume->counters, y8fs_table(*volume), stderr), 0u);
    ASSERT_EQ(y8fs_close(volume), 0);

    // Exactly the expected objects live, each with its record and its bytes.
    const VolumeState state = read_state(medium.path);
    std::map<std::string, mhead> live;
    for (const mhead& record : state.table) {
        if (f::is_deleted(record)) continue;
        const char* field = reinterpret_cast<const char*>(record.data() + f::rec::name_offset);
        const std::string name(field, strnlen(field, f::rec::name_size));
        EXPECT_TRUE(live.emplace(name, record).second) << name << " is live twice";
    }
    std::set<std::string> live_names, expected_names;
    for (const auto& [name, record] : live) live_names.insert(name);
    for (const auto& [name, object] : expected) expected_names.insert(name);
    EXPECT_EQ(live_names, expected_names);
    for (const auto& [name, object] : expected) {
        const auto found = live.find(name);
        if (found == live.end()) continue;
        SCOPED_TRACE(name);
        const mhead& record = found->second;
        EXPECT_EQ(f::get(record, f::rec::sectors), object->sectors);
        EXPECT_EQ(f::get(record, f::rec::frames), object->frames);
        const std::vector<std::uint8_t> run = read_bytes(
            medium.path, std::uint64_t{f::get(record, f::rec::start)} * f::sector_size, object->data.size());
        EXPECT_TRUE(std::string(run.begin(), run.end()) == object->data);
    }
}

}  // namespace
