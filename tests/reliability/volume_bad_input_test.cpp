// Damaged volumes, one row each, through the three programs that read a
// volume: volshow lists it, volstore stores a two-sector object into it and
// volerase deletes a named entry (answering "yes"). Each gets its exact
// texts and status, and every sector of the medium is compared before and
// after: a program may change only what its row allows (volstore the run
// it chose, and the table sector and counters once it records the entry;
// volerase a table sector or the counters). A volume that loads but is
// damaged so that writing is unsafe is listed with a warning, and both
// writers refuse it before writing anything. On image files; the rows whose
// texts show the block device's own behaviour on a loop device too.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "medium.h"
#include "process.h"
#include "volume_builder.h"

using namespace y8test;
namespace f = y8fs;

namespace {

constexpr std::uint32_t medium_sectors = 4096;  // a 2 MiB medium

// A run of sectors that a program may change: first sector and count.
using Run = std::pair<std::uint64_t, std::uint64_t>;

struct Outcome {
    // "{dev}" is the medium's path, "{medium}" and "{Medium}" the programs'
    // word for it, "{opt}" its option, "{in}" the object file, "{seek}" the
    // line of a seek past the end of the medium (below).
    std::string out;
    std::string err;
    int status;
    std::vector<Run> may_change;
};

struct Row {
    const char* name;
    SuperblockPlan sb;
    std::vector<EntryPlan> entries;  // written to the table sectors in slot order
    Outcome show;
    Outcome store;
    std::string erase_name;
    Outcome erase;
    std::uint32_t object_sectors = 2;  // the object file's sector count,
    std::uint32_t object_present = 2;  // and the data sectors it holds
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

std::string substitute(std::string text, const std::string& key, const std::string& value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

// The texts every program prints when the open fails after the library's line.
Outcome open_fails(const std::string& library_lines, const std::string& program) {
    return {"", library_lines + program + ": error opening y8fs {medium} <{dev}>\n", 1, {}};
}
Outcome show_fails(const std::string& lines) { return open_fails(lines, "volshow"); }
Outcome store_fails(const std::string& lines) { return open_fails(lines, "volstore"); }
Outcome erase_fails(const std::string& lines) { return open_fails(lines, "volerase"); }

std::string head(std::uint32_t max_objects, std::uint32_t cur_objects, const char* objects_share,
                 std::uint32_t first_avail, const char* sectors_share) {
    return "{Medium} <{dev}>\nMax. objects: " + std::to_string(max_objects) +
           ". Currently used: " + std::to_string(cur_objects) + " (" + objects_share +
           "%)\nMax. sectors: " + std::to_string(medium_sectors) + ". Currently used: " + std::to_string(first_avail) +
           " (" + sectors_share + "%)\n";
}

const std::string question = "About to delete movie <{name}> from {medium} <{dev}>\nAre you REALLY sure? (yes/no):";
const std::string saving = "Saving <{in}> as <clip>.\n";
const std::string stored = saving + "Updating mhead structure.\nDone!\n";
const std::string no_room = "volstore: No space on <{dev}>!\n";

// A damaged volume that loads: volshow warns and lists it, the writers
// refuse it, naming the same first problem.
std::string warning(const std::string& problem) {
    return "volshow: warning: damaged volume <{dev}>: " + problem + "; run \"volcheck {opt} {dev}\"\n";
}
Outcome refused(const std::string& program, const std::string& problem) {
    return {
        "",
        program + ": not writing to damaged volume <{dev}>: " + problem + "; run \"volcheck {opt} {dev} --repair\"\n",
        1,
        {}};
}
const std::string table_beyond = "volume: the object table ends at 10004, beyond MaxSectors 4096";

SuperblockPlan volume(std::uint32_t max_objects, std::uint32_t first_avail) {
    return {.max_objects = max_objects, .max_sectors = medium_sectors, .first_avail = first_avail};
}

const Row rows[] = {
    {"SignatureWrong",
     {.signature = {'+', 'Y', '8', '_', 'F', 'S', '-', 0}},
     {},
     show_fails("y8fs_open: Signature wrong on {dev} (begins with 2b 59 38 5f)\n"),
     store_fails("y8fs_open: Signature wrong on {dev} (begins with 2b 59 38 5f)\n"),
     "clip",
     erase_fails("y8fs_open: Signature wrong on {dev} (begins with 2b 59 38 5f)\n")},
    {"BlankFirstSector",
     {.signature = {}, .version = {}},
     {},
     show_fails("y8fs_open: Signature wrong on {dev} (begins with 00 00 00 00)\n"),
     store_fails("y8fs_open: Signature wrong on {dev} (begins with 00 00 00 00)\n"),
     "clip",
     erase_fails("y8fs_open: Signature wrong on {dev} (begins with 00 00 00 00)\n")},
    {"VersionWrong",
     {.version = {'0', '0', '2', '.', '0', '0', '1', 0}},
     {},
     show_fails("y8fs_open: version wrong on {dev} (002.001)\n"),
     store_fails("y8fs_open: version wrong on {dev} (002.001)\n"),
     "clip",
     erase_fails("y8fs_open: version wrong on {dev} (002.001)\n")},
    {"VersionWithoutItsZero",
     // MaxObjects 256: the byte after the version is zero and ends the text.
     {.max_objects = 256, .version = {'0', '0', '1', '.', '0', '0', '1', '+'}},
     {},
     show_fails("y8fs_open: version wrong on {dev} (001.001+)\n"),
     store_fails("y8fs_open: version wrong on {dev} (001.001+)\n"),
     "clip",
     erase_fails("y8fs_open: version wrong on {dev} (001.001+)\n")},

    // Four slots in the table (sector 1); the superblock counts six in use,
    // so the last two records come from sector 2, outside the table. The
    // sixth claims, as deleted, the run of the first entry's data. Neither
    // writer may change it.
    {"CurObjectsAboveMaxObjects",
     volume(4, 13),
     {{.name = "a", .sectors = 2, .start = 3},
      {.name = "b", .sectors = 2, .start = 5},
      {.name = "c", .sectors = 2, .start = 7},
      {.name = "d", .sectors = 2, .start = 9},
      {.name = "p4", .sectors = 2, .start = 11},
      {.name = "p5", .sectors = 2, .start = 3, .flags = 1}},
     {head(4, 6, "150.0", 13, "0.3") +
          "#1: a. Type <DATA>. 2 sectors.\n#2: b. Type <DATA>. 2 sectors.\n#3: c. Type <DATA>. 2 sectors.\n"
          "#4: d. Type <DATA>. 2 sectors.\n#5: p4. Type <DATA>. 2 sectors.\n#6: ***DELETED***\n",
      warning("volume: CurObjects 6 exceeds MaxObjects 4"),
      0,
      {}},
     refused("volstore", "volume: CurObjects 6 exceeds MaxObjects 4"),
     "p4",
     refused("volerase", "volume: CurObjects 6 exceeds MaxObjects 4")},
    // The superblock counts far more slots than the medium has sectors for.
    {"CurObjectsBeyondTheMedium",
     {.max_objects = 16, .cur_objects = 100000, .max_sectors = medium_sectors},
     {},
     show_fails("y8fs_open: Colud not read sector #4096 ({dev})\n"),
     store_fails("y8fs_open: Colud not read sector #4096 ({dev})\n"),
     "clip",
     erase_fails("y8fs_open: Colud not read sector #4096 ({dev})\n")},

    // The table lies beyond the end of the medium.
    {"FirstDataSectorBeyondTheMedium",
     {.max_objects = 16, .cur_objects = 1, .max_sectors = medium_sectors, .first_data_sector = 10000},
     {},
     show_fails("{seek}y8fs_open: Colud not read sector #10000 ({dev})\n"),
     store_fails("{seek}y8fs_open: Colud not read sector #10000 ({dev})\n"),
     "clip",
     erase_fails("{seek}y8fs_open: Colud not read sector #10000 ({dev})\n")},
    {"FirstDataSectorAtTheTopOfTheRange",
     {.max_objects = 16, .cur_objects = 5, .max_sectors = medium_sectors, .first_data_sector = 0xFFFFFFFFu},
     {},
     show_fails("{seek}y8fs_open: Colud not read sector #4294967295 ({dev})\n"),
     store_fails("{seek}y8fs_open: Colud not read sector #4294967295 ({dev})\n"),
     "clip",
     erase_fails("{seek}y8fs_open: Colud not read sector #4294967295 ({dev})\n")},
    // With no slot in use the volume opens; the table lies beyond MaxSectors.
    {"FirstDataSectorBeyondTheMediumNoSlotsInUse",
     {.max_objects = 16, .max_sectors = medium_sectors, .first_data_sector = 10000},
     {},
     {head(16, 0, "0.0", 10004, "244.2"), warning(table_beyond), 0, {}},
     refused("volstore", table_beyond),
     "clip",
     refused("volerase", table_beyond)},
    // An append point on the medium, but before the table, which lies beyond
    // it: the append point is not in the data area either.
    {"FirstDataSectorBeyondTheMediumAppendPointOnIt",
     {.max_objects = 16, .max_sectors = medium_sectors, .first_avail = 100, .first_data_sector = 10000},
     {},
     {head(16, 0, "0.0", 100, "2.4"), warning(table_beyond), 0, {}},
     refused("volstore", table_beyond),
     "clip",
     refused("volerase", table_beyond)},

    // Runs that would put data over the superblock or the table: an append
    // point at sector 0, and a deleted slot inside the table (sectors 1-4).
    {"AppendPointAtTheSuperblock",
     volume(16, 0),
     {},
     {head(16, 0, "0.0", 0, "0.0"),
      warning("volume: FirstAvail 0 lies inside the object table, which ends at 5"),
      0,
      {}},
     refused("volstore", "volume: FirstAvail 0 lies inside the object table, which ends at 5"),
     "clip",
     refused("volerase", "volume: FirstAvail 0 lies inside the object table, which ends at 5")},
    {"DeletedRunInsideTheTable",
     volume(16, 7),
     {{.name = "gone", .sectors = 3, .start = 2, .flags = 1}, {.name = "a", .sectors = 2, .start = 5}},
     {head(16, 2, "12.5", 7, "0.2") + "#1: ***DELETED***\n#2: a. Type <DATA>. 2 sectors.\n",
      warning("slot 0 <gone>: data at 2 lies inside the object table, which ends at 5"),
      0,
      {}},
     refused("volstore", "slot 0 <gone>: data at 2 lies inside the object table, which ends at 5"),
     "a",
     refused("volerase", "slot 0 <gone>: data at 2 lies inside the object table, which ends at 5")},

    // Runs whose start + sectors wraps past 2^32, live or deleted: each
    // reaches beyond the append point.
    {"LiveRunWraps",
     volume(16, 10),
     {{.name = "a", .sectors = 0xFFFFFFFFu, .start = 5}},
     {head(16, 1, "6.2", 10, "0.2") + "#1: a. Type <DATA>. 4294967295 sectors.\n",
      warning("slot 0 <a>: data 5+4294967295 reaches beyond FirstAvail 10"),
      0,
      {}},
     refused("volstore", "slot 0 <a>: data 5+4294967295 reaches beyond FirstAvail 10"),
     "a",
     refused("volerase", "slot 0 <a>: data 5+4294967295 reaches beyond FirstAvail 10")},
    // A deleted one that ends, wrapped, below its own start.
    {"DeletedRunWraps",
     volume(16, 9),
     {{.name = "gone", .sectors = 0xFFFFFFFEu, .start = 5, .flags = 1}, {.name = "b", .sectors = 2, .start = 7}},
     {head(16, 2, "12.5", 9, "0.2") + "#1: ***DELETED***\n#2: b. Type <DATA>. 2 sectors.\n",
      warning("slot 0 <gone>: data 5+4294967294 reaches beyond FirstAvail 9"),
      0,
      {}},
     refused("volstore", "slot 0 <gone>: data 5+4294967294 reaches beyond FirstAvail 9"),
     "b",
     refused("volerase", "slot 0 <gone>: data 5+4294967294 reaches beyond FirstAvail 9")},
    // A deleted last slot near the top of the sector range, beyond MaxSectors.
    {"DeletedRunWrapsFromTheTop",
     volume(16, 20),
     {{.name = "a", .sectors = 2, .start = 5}, {.name = "gone", .sectors = 0x20, .start = 0xFFFFFFF0u, .flags = 1}},
     {head(16, 2, "12.5", 20, "0.5") + "#1: a. Type <DATA>. 2 sectors.\n#2: ***DELETED***\n",
      warning("slot 1 <gone>: data 4294967280+32 reaches beyond FirstAvail 20"),
      0,
      {}},
     refused("volstore", "slot 1 <gone>: data 4294967280+32 reaches beyond FirstAvail 20"),
     "a",
     refused("volerase", "slot 1 <gone>: data 4294967280+32 reaches beyond FirstAvail 20")},
    // A deleted slot claiming all 2^32 - 1 sectors from its start, over the
    // live entry after it, and an object file that claims as many (and
    // holds 2100 sectors).
    {"DeletedRunWrapsOverALiveEntry",
     volume(16, 12),
     {{.name = "gone", .sectors = 0xFFFFFFFFu, .start = 5, .flags = 1}, {.name = "b", .sectors = 2, .start = 10}},
     {head(16, 2, "12.5", 12, "0.3") + "#1: ***DELETED***\n#2: b. Type <DATA>. 2 sectors.\n",
      warning("slot 0 <gone>: data 5+4294967295 reaches beyond FirstAvail 12"),
      0,
      {}},
     refused("volstore", "slot 0 <gone>: data 5+4294967295 reaches beyond FirstAvail 12"),
     "b",
     refused("volerase", "slot 0 <gone>: data 5+4294967295 reaches beyond FirstAvail 12"),
     0xFFFFFFFFu,
     2100},
};

// The rows whose texts hold what a seek past the end of the medium says. A
// block device refuses the seek; an image file takes it, and the read there
// finds nothing.
bool seeks_past_the_end(const Row& row) {
    for (const Outcome* o : {&row.show, &row.store, &row.erase}) {
        if (o->err.find("{seek}") != std::string::npos) return true;
    }
    return false;
}

std::vector<Row> rows_that_seek_past_the_end() {
    std::vector<Row> found;
    for (const Row& row : rows) {
        if (seeks_past_the_end(row)) found.push_back(row);
    }
    return found;
}

// The status of volcheck --repair -y on each row.
int repair_status(const std::string& row) {
    static const std::map<std::string, int> statuses = {
        {"SignatureWrong", 8},
        {"BlankFirstSector", 8},
        {"VersionWrong", 8},
        {"VersionWithoutItsZero", 8},
        {"CurObjectsAboveMaxObjects", 1},
        {"CurObjectsBeyondTheMedium", 4},
        {"FirstDataSectorBeyondTheMedium", 4},
        {"FirstDataSectorAtTheTopOfTheRange", 4},
        {"FirstDataSectorBeyondTheMediumNoSlotsInUse", 4},
        {"FirstDataSectorBeyondTheMediumAppendPointOnIt", 4},
        {"AppendPointAtTheSuperblock", 1},
        {"DeletedRunInsideTheTable", 1},
        {"LiveRunWraps", 1},
        {"DeletedRunWraps", 1},
        {"DeletedRunWrapsFromTheTop", 1},
        {"DeletedRunWrapsOverALiveEntry", 1},
    };
    const auto found = statuses.find(row);
    return found == statuses.end() ? -1 : found->second;
}

class VolumeBadInput : public MediumTest, public testing::WithParamInterface<Row> {
protected:
    std::uint64_t image_size() const override { return std::uint64_t{medium_sectors} * f::sector_size; }

    void SetUp() override {
        MediumTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Every byte of the medium non-zero, so that any write shows.
        const std::string fill = sample_bytes(image_size(), 5);
        write_bytes(medium.path, 0, std::vector<std::uint8_t>(fill.begin(), fill.end()));
        write_volume(medium.path, GetParam().sb, GetParam().entries);
        object = dir.path + "/clip.y8";
        write_file(object, object_file(make_record({.name = "clip", .sectors = GetParam().object_sectors}),
                                       sample_bytes(std::size_t{GetParam().object_present} * f::sector_size, 9)));
    }

    std::string text(const std::string& t) const {
        std::string filled = t;
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"{seek}", medium.is_image() ? "" : "llseek: Invalid argument\n"},
                 {"{dev}", medium.path},
                 {"{medium}", medium.word()},
                 {"{Medium}", medium.title()},
                 {"{opt}", medium.is_image() ? "-i" : "-p"},
                 {"{in}", object},
                 {"{name}", GetParam().erase_name}}) {
            filled = substitute(filled, key, value);
        }
        return filled;
    }

    void expect(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                const Outcome& expected) {
        SCOPED_TRACE(program);
        const std::vector<std::uint8_t> before = read_bytes(medium.path, 0, image_size());
        const RunResult r = run(program, args, {.input = input});
        EXPECT_EQ(r.out, text(expected.out));
        EXPECT_EQ(r.err, text(expected.err));
        EXPECT_EQ(r.status, expected.status);
        const std::vector<std::uint8_t> after = read_bytes(medium.path, 0, image_size());
        for (std::uint64_t s = 0; s < medium_sectors; ++s) {
            const auto at = static_cast<std::ptrdiff_t>(s * f::sector_size);
            if (std::equal(before.begin() + at, before.begin() + at + 512, after.begin() + at)) continue;
            bool allowed = false;
            for (const auto& [first, count] : expected.may_change) allowed |= s >= first && s - first < count;
            EXPECT_TRUE(allowed) << "sector " << s << " changed";
        }
        write_bytes(medium.path, 0, before);
    }

    void show() { expect("volshow", medium.first({}), "", GetParam().show); }
    void store() { expect("volstore", medium.with({"-f", object}), "", GetParam().store); }
    void erase() { expect("volerase", medium.with({"-m", GetParam().erase_name}), "yes\n", GetParam().erase); }

    // volcheck --repair -y on each: the status (8: no volume, 4: problems
    // left, 1: all repaired), only sector 0 and the table changed, and a
    // repaired volume checking clean. Leaves the medium repaired.
    void repair() {
        SCOPED_TRACE("volcheck --repair");
        const std::vector<std::uint8_t> before = read_bytes(medium.path, 0, image_size());
        const VolumeState state = read_state(medium.path);
        const RunResult r = run("volcheck", medium.with({"--repair", "-y", "-q"}));
        EXPECT_EQ(r.status, repair_status(GetParam().name)) << r.out << r.err;
        const std::vector<std::uint8_t> after = read_bytes(medium.path, 0, image_size());
        // The table by the counters before or after the repair, which may
        // prove MaxObjects larger.
        const y8fs_counters counters_after = read_counters(medium.path);
        const std::uint64_t table_end = std::max(f::table_end(f::get(state.counters, f::counter::FirstDataSector),
                                                              f::get(state.counters, f::counter::MaxObjects)),
                                                 f::table_end(f::get(counters_after, f::counter::FirstDataSector),
                                                              f::get(counters_after, f::counter::MaxObjects)));
        for (std::uint64_t s = 1; s < medium_sectors; ++s) {
            if (s >= f::get(state.counters, f::counter::FirstDataSector) && s < table_end) continue;
            const auto at = static_cast<std::ptrdiff_t>(s * f::sector_size);
            EXPECT_TRUE(std::equal(before.begin() + at, before.begin() + at + 512, after.begin() + at))
                << "sector " << s;
        }
        if (r.status == 1) {
            EXPECT_EQ(run("volcheck", medium.with({})).status, 0);
        }
        // The entries that stay live are as they were, but for those given up:
        // a run beyond the medium, and the records counted beyond the table.
        const VolumeState now = read_state(medium.path);
        for (std::size_t i = 0; i < state.table.size() && r.status == 1; ++i) {
            if ((f::get(state.table[i], f::rec::flags) & f::flag_deleted) != 0) continue;
            const bool gone = std::string(GetParam().name) == "LiveRunWraps" ||
                              i >= f::get(now.counters, f::counter::MaxObjects);
            EXPECT_EQ(i < now.table.size() && now.table[i] == state.table[i], !gone) << "slot " << i;
        }
    }

    std::string object;
};

TEST_P(VolumeBadInput, Volshow) { show(); }

TEST_P(VolumeBadInput, Volstore) { store(); }

TEST_P(VolumeBadInput, Volerase) { erase(); }

TEST_P(VolumeBadInput, VolcheckRepair) { repair(); }

INSTANTIATE_TEST_SUITE_P(, VolumeBadInput, testing::ValuesIn(rows),
                         [](const auto& row) { return std::string(row.param.name); });

// The rows whose texts differ on a block device, on a loop device: each
// program in turn, the repair last.
class VolumeBadInputBlockDevice : public VolumeBadInput {
protected:
    bool on_block_device() const override { return true; }
};

TEST_P(VolumeBadInputBlockDevice, EveryProgram) {
    show();
    store();
    erase();
    repair();
}

INSTANTIATE_TEST_SUITE_P(, VolumeBadInputBlockDevice, testing::ValuesIn(rows_that_seek_past_the_end()),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
