// volcheck: damaged volumes, one row each, with the exact problem lines and
// status; what the writers and readers do with the same volumes; and sound
// volumes, made by every program that writes one, which check clean. Image
// files, checked as an ordinary user when the tests run as root; one walk
// on a loop device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "floppy_image.h"
#include "json.h"
#include "loop_device.h"
#include "mounts.h"
#include "process.h"
#include "volume_builder.h"

using namespace y8test;
namespace f = y8fs;

namespace {

// Sectors are 512 bytes here, so 4096 of them make 2 MiB. SetUp creates the image file at this
// length and volume() puts the same number into MaxSectors, so in rows built with volume() the
// counter agrees with the medium. A row that wants the two to differ has to spell out its plan, as
// MaxSectorsBeyondTheMedium does with 8192.
constexpr std::uint32_t medium_sectors = 4096;  // a 2 MiB image
// The uid that the tools run under when the tests themselves run as root; ordinary_user() returns
// it only then.
constexpr int nobody = 65534;

// Root would pass over the permission bits, so a root run hands the tools another uid. Without
// root there is nothing to switch to and the result is -1, which the loop device walk also passes
// to stay with the user running the tests.
int ordinary_user() { return ::geteuid() == 0 ? nobody : -1; }

std::string substitute(std::string text, const std::string& key, const std::string& value) {
    // Each search starts again at the beginning of the text, so the loop ends only if the value
    // does not contain the key and the key is not empty. "{img}" replaced by an image path meets
    // both conditions.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

struct Damaged {
    const char* name;
    SuperblockPlan sb;                 // partition rows, on a medium of medium_sectors
    std::optional<FloppyPlan> floppy;  // floppy rows: a floppy image instead
    std::vector<EntryPlan> entries;
    std::string out;  // "{img}" is the image's path
    int status = 4;
    std::string refusal;                     // the problem that the writers name; "" when writing is safe
    bool loads = true;                       // the table can be read: volshow lists the volume
    // Each value is stored as four bytes, lowest first. In MovieFrameOutsideItsRun the values 1,
    // 3, 4 belong to a run of 4 sectors, whose valid positions are 0 to 3, so frame 2 at position
    // 4 is the one reported.
    std::vector<std::uint32_t> frame_index;  // written at the start of the first entry's run
    // False for the two movie rows. Their problems concern the frame index, which volshow does not
    // look at, so it must list those volumes without a warning although volcheck returns 4.
    bool in_table = true;  // the problems are those of the table, which readers see without reading data
};

// GoogleTest finds this overload by argument type and prints the row's name in failure messages;
// without it a row would be shown as a dump of its bytes.
void PrintTo(const Damaged& d, std::ostream* os) { *os << d.name; }

// A partition plan whose table starts at sector 1 and holds four records a sector. Sixteen slots
// fill sectors 1 to 4, so data may start at 5. With 4 slots the table ends at 2, but the row that
// counts 6 records needs a second sector for them, which is why its data starts at 3: the surplus
// records and the data do not overwrite each other.
SuperblockPlan volume(std::uint32_t first_avail, std::uint32_t max_objects = 16) {
    return {.max_objects = max_objects, .max_sectors = medium_sectors, .first_avail = first_avail};
}

// The last line of a check's report. `used` adds up the sectors of live entries only: in the Sound
// row 2 + 5 = 7, leaving out the deleted run of 8. `problems` is the number of lines printed
// before it. The sums are 64 bits wide because a damaged count can be as large as 4294967295 for
// one entry alone.
std::string summary(std::uint64_t objects, int live, int deleted, std::uint64_t used, int problems) {
    return "{img}: " + std::to_string(objects) + " objects, " + std::to_string(live) + " live, " +
           std::to_string(deleted) + " deleted, " + std::to_string(used) + " sectors used, " +
           std::to_string(problems) + " problems\n";
}

// Exactly as long as the name field, so no room is left for a terminating zero. It has to be
// defined before the table below, because objects at namespace scope in one source file are
// initialized in order of definition and the table copies it.
const std::string name64(64, 'n');

// With 16 slots the table is sector 1 to 4 and the data area begins at 5.
const Damaged damaged[] = {
    {"Sound",
     volume(20),
     std::nullopt,
     {{.name = "a", .sectors = 2, .start = 5},
      {.name = "b", .sectors = 8, .start = 7, .flags = 1},
      {.name = "c", .sectors = 5, .start = 15}},
     summary(3, 2, 1, 7, 0),
     0},

    // Counters.
    {"CurObjectsAboveMaxObjects",
     volume(13, 4),
     std::nullopt,
     {{.name = "a", .sectors = 2, .start = 3},
      {.name = "b", .sectors = 2, .start = 5},
      {.name = "c", .sectors = 2, .start = 7},
      {.name = "d", .sectors = 2, .start = 9},
      {.name = "p4", .sectors = 2, .start = 11},
      {.name = "p5", .sectors = 2, .start = 3, .flags = 1}},
     "volume: CurObjects 6 exceeds MaxObjects 4\n"
     "slot 5 <p5>: data at 3 starts before the data of slot 4 ends at 13\n"
     "slot 5 <p5>: deleted run 3+2 does not reach up to 13\n" +
         summary(6, 5, 1, 10, 3),
     4,
     "volume: CurObjects 6 exceeds MaxObjects 4"},
    // Records that would lie past the end of the medium are not read.
    {"CurObjectsBeyondTheMedium",
     {.max_objects = 16, .cur_objects = 100000, .max_sectors = medium_sectors},
     std::nullopt,
     {},
     "volume: the records of CurObjects 100000 would end at sector 25001, beyond the medium's 4096: the table is "
     "not read\n"
     "volume: CurObjects 100000 exceeds MaxObjects 16\n" +
         summary(100000, 0, 0, 0, 2),
     4,
     "",
     false},
    {"CurObjectsAtTheTopOfTheRange",
     {.max_objects = 16, .cur_objects = 0xFFFFFFFFu, .max_sectors = medium_sectors},
     std::nullopt,
     {},
     "volume: the records of CurObjects 4294967295 would end at sector 1073741825, beyond the medium's 4096: the "
     "table is not read\n"
     "volume: CurObjects 4294967295 exceeds MaxObjects 16\n" +
         summary(0xFFFFFFFFu, 0, 0, 0, 2),
     4,
     "",
     false},
    {"TableBeyondTheMedium",
     {.max_objects = 16, .cur_objects = 1, .max_sectors = medium_sectors, .first_data_sector = 10000},
     std::nullopt,
     {},
     "volume: the records of CurObjects 1 would end at sector 10001, beyond the medium's 4096: the table is not "
     "read\n"
     "volume: the object table ends at 10004, beyond MaxSectors 4096\n"
     "volume: FirstAvail 10004 lies beyond MaxSectors 4096\n" +
         summary(1, 0, 0, 0, 3),
     4,
     "",
     false},
    {"TableBeyondMaxSectors",
     {.max_objects = 16, .max_sectors = medium_sectors, .first_avail = 100, .first_data_sector = 10000},
     std::nullopt,
     {},
     "volume: the object table ends at 10004, beyond MaxSectors 4096\n"
     "volume: FirstAvail 100 lies inside the object table, which ends at 10004\n" +
         summary(0, 0, 0, 0, 2),
     4,
     "volume: the object table ends at 10004, beyond MaxSectors 4096"},
    {"MaxSectorsBeyondTheMedium",
     {.max_objects = 16, .max_sectors = 2 * medium_sectors, .first_avail = 7},
     std::nullopt,
     {{.name = "a", .sectors = 2, .start = 5}},
     "volume: MaxSectors 8192 exceeds the medium's 4096 sectors\n" + summary(1, 1, 0, 2, 1),
     4,
     "volume: MaxSectors 8192 exceeds the medium's 4096 sectors"},
    {"TableInsideSystemAreas",
     {.max_objects = 16, .max_sectors = medium_sectors, .sys16 = 4, .first_data_sector = 3},
     std::nullopt,
     {},
     "volume: FirstDataSector 3 lies inside the system areas, which end at 5\n" + summary(0, 0, 0, 0, 1),
     4,
     "volume: FirstDataSector 3 lies inside the system areas, which end at 5"},
    {"AppendPointAtTheSuperblock",
     volume(0),
     std::nullopt,
     {},
     "volume: FirstAvail 0 lies inside the object table, which ends at 5\n" + summary(0, 0, 0, 0, 1),
     4,
     "volume: FirstAvail 0 lies inside the object table, which ends at 5"},
    {"AppendPointBeyondMaxSectors",
     volume(medium_sectors + 1),
     std::nullopt,
     {},
     "volume: FirstAvail 4097 lies beyond MaxSectors 4096\n" + summary(0, 0, 0, 0, 1),
     4,
     "volume: FirstAvail 4097 lies beyond MaxSectors 4096"},

    // Runs.
    {"DataInsideTheTable",
     volume(7),
     std::nullopt,
     {{.name = "gone", .sectors = 3, .start = 2, .flags = 1}, {.name = "a", .sectors = 2, .start = 5}},
     "slot 0 <gone>: data at 2 lies inside the object table, which ends at 5\n" + summary(2, 1, 1, 2, 1),
     4,
     "slot 0 <gone>: data at 2 lies inside the object table, which ends at 5"},
    {"AppendPointInsideALiveRun",
     volume(10),
     std::nullopt,
     {{.name = "a", .sectors = 10, .start = 5}},
     "slot 0 <a>: data 5+10 reaches beyond FirstAvail 10\n" + summary(1, 1, 0, 10, 1),
     4,
     "slot 0 <a>: data 5+10 reaches beyond FirstAvail 10"},
    {"LiveRunWraps",
     volume(10),
     std::nullopt,
     {{.name = "a", .sectors = 0xFFFFFFFFu, .start = 5}},
     "slot 0 <a>: data 5+4294967295 reaches beyond FirstAvail 10\n" + summary(1, 1, 0, 0xFFFFFFFFu, 1),
     4,
     "slot 0 <a>: data 5+4294967295 reaches beyond FirstAvail 10"},
    {"OutOfOrder",
     volume(20),
     std::nullopt,
     {{.name = "a", .sectors = 5, .start = 10}, {.name = "b", .sectors = 2, .start = 5}},
     "slot 1 <b>: data at 5 starts before the data of slot 0 ends at 15\n" + summary(2, 2, 0, 7, 1),
     4,
     "slot 1 <b>: data at 5 starts before the data of slot 0 ends at 15"},
    // Slot 2 overlaps slot 0, which is no neighbour of it.
    {"LiveRunsOverlap",
     volume(25),
     std::nullopt,
     {{.name = "a", .sectors = 10, .start = 5},
      {.name = "b", .sectors = 5, .start = 15},
      {.name = "c", .sectors = 2, .start = 8}},
     "slot 2 <c>: data at 8 starts before the data of slot 1 ends at 20\n"
     "slot 2 <c>: data 8+2 overlaps the data of slot 0\n" +
         summary(3, 3, 0, 17, 2),
     4,
     "slot 2 <c>: data at 8 starts before the data of slot 1 ends at 20"},
    {"DeletedShortOfItsSuccessor",
     volume(12),
     std::nullopt,
     {{.name = "a", .sectors = 2, .start = 5, .flags = 1}, {.name = "b", .sectors = 2, .start = 10}},
     "slot 0 <a>: deleted run 5+2 does not reach up to 10\n" + summary(2, 1, 1, 2, 1)},

    // Entries.
    {"FlagsBeyondBitZero",
     volume(7),
     std::nullopt,
     {{.name = "odd\x7f", .sectors = 2, .start = 5, .flags = 0x82}},
     "slot 0 <odd\\x7f>: flags 0x82: no bit but bit 0 (deleted) may be set\n" + summary(1, 1, 0, 2, 1)},
    {"NameWithoutItsEnd",
     volume(7),
     std::nullopt,
     {{.name = name64, .sectors = 2, .start = 5}},
     "slot 0 <" + name64 + ">: the name is not terminated within its 64 bytes\n" + summary(1, 1, 0, 2, 1)},
    {"FramesBeyondALastSector",
     volume(7),
     std::nullopt,
     {{.name = "a", .sectors = 2, .start = 5, .frames = 512}},
     "slot 0 <a>: frames 512: a last sector holds at most 511 bytes\n" + summary(1, 1, 0, 2, 1)},
    {"NameTwice",
     volume(11),
     std::nullopt,
     {{.name = "a", .sectors = 2, .start = 5},
      {.name = "b", .sectors = 2, .start = 7},
      {.name = "a", .sectors = 2, .start = 9}},
     "slot 2 <a>: the name is also that of the live entry in slot 0\n" + summary(3, 3, 0, 6, 1)},
    {"MovieIndexLongerThanItsRun",
     volume(7),
     std::nullopt,
     {{.name = "m", .type = "Mbuz", .sectors = 2, .start = 5, .frames = 300}},
     "slot 0 <m>: the frame index of 300 frames needs 3 sectors, more than the run's 2\n" + summary(1, 1, 0, 2, 1),
     4,
     "",
     true,
     {},
     false},
    {"MovieFrameOutsideItsRun",
     volume(9),
     std::nullopt,
     {{.name = "m", .type = "Mbuz", .sectors = 4, .start = 5, .frames = 3}},
     "slot 0 <m>: frame 2 lies at sector 4 of the run, beyond its 4 sectors\n" + summary(1, 1, 0, 4, 1),
     4,
     "",
     true,
     {1, 3, 4},
     false},

    // States a repair must mend: a replacement across table sectors cut
    // between its writes (the new entry, which records the old one, in
    // slot 4); the
    // append point that the old delete by name left 8 sectors beyond the
    // last run, after a replacement in place had kept them before it; and a
    // sector count with a byte flipped.
    {"InterruptedReplacement",
     volume(13),
     std::nullopt,
     {{.name = "clip", .sectors = 2, .start = 5, .created = 100},
      {.name = "b", .sectors = 1, .start = 7},
      {.name = "c", .sectors = 1, .start = 8},
      {.name = "d", .sectors = 1, .start = 9},
      {.name = "clip", .sectors = 3, .start = 10, .created = 101, .replaces = 0}},
     "slot 4 <clip>: the name is also that of the live entry in slot 0\n" + summary(5, 5, 0, 8, 1)},
    // The same two entries without the record: one byte flipped in a name
    // makes two names equal, and nothing tells which entry is the sound one.
    {"TwoNamesEqualWithoutARecord",
     volume(13),
     std::nullopt,
     {{.name = "clip", .sectors = 2, .start = 5, .created = 100},
      {.name = "b", .sectors = 1, .start = 7},
      {.name = "c", .sectors = 1, .start = 8},
      {.name = "d", .sectors = 1, .start = 9},
      {.name = "clip", .sectors = 3, .start = 10, .created = 101}},
     "slot 4 <clip>: the name is also that of the live entry in slot 0\n" + summary(5, 5, 0, 8, 1)},
    {"EightSectorsLost",
     volume(20),
     std::nullopt,
     {{.name = "a", .sectors = 2, .start = 5}, {.name = "b", .sectors = 5, .start = 7}},
     "volume: FirstAvail 20 leaves 8 sectors from 12 after the last run that no entry accounts for\n" +
         summary(2, 2, 0, 7, 1)},
    {"FlippedSectorCount",
     volume(12),
     std::nullopt,
     {{.name = "a", .sectors = 2, .start = 5},
      {.name = "b", .sectors = 3 | 0x01000000u, .start = 7},
      {.name = "c", .sectors = 2, .start = 10}},
     "slot 1 <b>: data 7+16777219 reaches beyond FirstAvail 12\n"
     "slot 2 <c>: data at 10 starts before the data of slot 1 ends at 16777226\n" +
         summary(3, 3, 0, 16777223, 2),
     4,
     "slot 1 <b>: data 7+16777219 reaches beyond FirstAvail 12"},

    // Floppies: table order is not data order, and deleted runs are not
    // widened; live runs still must not overlap.
    {"FloppySound",
     {},
     FloppyPlan{.first_avail = 55},
     {{.name = "A", .sectors = 5, .start = 50},
      {.name = "B", .sectors = 3, .start = 40, .flags = 1},
      {.name = "C", .sectors = 2, .start = 38}},
     summary(3, 2, 1, 7, 0),
     0},
    // The floppy tools append every object at FirstAvail and keep each
    // run in its slot: sectors beyond the furthest run are lost (a store
    // cut between the counters and its entry, or a lowered CurObjects).
    {"FloppyAppendPointBeyondTheRuns",
     {},
     FloppyPlan{.first_avail = 60},
     {{.name = "A", .sectors = 5, .start = 50},
      {.name = "B", .sectors = 3, .start = 40, .flags = 1},
      {.name = "C", .sectors = 2, .start = 38}},
     "volume: FirstAvail 60 leaves 5 sectors from 55 after the last run that no entry accounts for\n" +
         summary(3, 2, 1, 7, 1)},
    {"FloppyRunsOverlap",
     {},
     FloppyPlan{.first_avail = 50},
     {{.name = "A", .sectors = 10, .start = 40}, {.name = "B", .sectors = 2, .start = 45}},
     "slot 1 <B>: data 45+2 overlaps the data of slot 0\n" + summary(2, 2, 0, 12, 1)},
};

// Every test of every row gets its own directory and a freshly written image, so the tests may
// store, erase and repair without affecting one another.
class VolcheckDamaged : public testing::TestWithParam<Damaged> {
protected:
    void SetUp() override {
        // The ordinary user must be able to enter the directory to reach the image. It gets no
        // right to create files there, so a tool run as that user has only the existing files to
        // work on.
        ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
        const Damaged& d = GetParam();
        if (d.floppy) {
            write_floppy(image, *d.floppy, d.entries);
        } else {
            // The file needs its full length before the volume goes in, because volcheck takes the
            // size of the medium from the length of the image. The zeros also give unwritten
            // sectors a known content.
            write_file(image, std::string(std::size_t{medium_sectors} * f::sector_size, '\0'));
            write_volume(image, d.sb, d.entries);
        }
        // The index goes in after the volume, into the data sectors of the first entry; rows
        // without one leave the run as it is.
        if (!d.frame_index.empty()) {
            std::vector<std::uint8_t> index;
            for (const std::uint32_t at : d.frame_index) {
                // The bytes are taken out by shifting, lowest first, so the image is the same
                // whatever the byte order of the machine: 3 becomes 03 00 00 00.
                for (int i = 0; i < 4; ++i) index.push_back(static_cast<std::uint8_t>(at >> (8 * i)));
            }
            // The offset is worked out in 64 bits. A run starting at sector 5 begins at byte 5 *
            // 512 = 2560.
            write_bytes(image, std::uint64_t{d.entries[0].start} * f::sector_size, index);
        }
        // Write permission for all users, so that the writers run as the ordinary user are stopped
        // by the damage they find and not by the file's mode.
        ASSERT_EQ(::chmod(image.c_str(), 0666), 0);
    }
    // The table is built before any temporary directory exists, so its texts carry "{img}" and the
    // real path is filled in for each test.
    std::string text(const std::string& t) const { return substitute(t, "{img}", image); }

    TempDir dir;
    std::string image = dir.path + "/v.img";
};

// The whole output is compared, so an extra line, a missing one or a different order fails.
// Problems go to standard output as the result of the check; standard error must stay empty even
// for a badly damaged volume.
TEST_P(VolcheckDamaged, ExactLinesAndStatus) {
    const Damaged& d = GetParam();
    const std::string out = text(d.out);
    const RunResult r = run("volcheck", {"-i", image}, {.uid = ordinary_user()});
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, d.status);

    const RunResult quiet = run("volcheck", {"-q", "-i", image}, {.uid = ordinary_user()});
    // The search starts at the character before the final newline. For "p1\nsum\n", 7 characters
    // long, it starts at 5 and finds the newline at 2, which leaves "p1\n". A report of only the
    // summary has no earlier newline, and then -q must print nothing.
    const std::size_t summary_line = out.rfind('\n', out.size() - 2);  // the end of the line before it
    EXPECT_EQ(quiet.out, summary_line == std::string::npos ? "" : out.substr(0, summary_line + 1));
    // -q shortens the report but does not change the verdict, so scripts can rely on the status
    // alone.
    EXPECT_EQ(quiet.status, d.status);
}

// The kinds of each damaged volume's problems, in the order of its lines.
const std::map<std::string, std::vector<std::string>>& kind_rows() {
    static const std::map<std::string, std::vector<std::string>> rows = {
        {"Sound", {}},
        {"CurObjectsAboveMaxObjects", {"cur_objects_beyond_max", "run_out_of_order", "deleted_run_gap"}},
        {"CurObjectsBeyondTheMedium", {"table_beyond_medium", "cur_objects_beyond_max"}},
        {"CurObjectsAtTheTopOfTheRange", {"table_beyond_medium", "cur_objects_beyond_max"}},
        {"TableBeyondTheMedium", {"table_beyond_medium", "table_beyond_max_sectors", "first_avail_beyond_max"}},
        {"TableBeyondMaxSectors", {"table_beyond_max_sectors", "first_avail_in_table"}},
        {"MaxSectorsBeyondTheMedium", {"max_sectors_beyond_medium"}},
        {"TableInsideSystemAreas", {"table_inside_system_areas"}},
        {"AppendPointAtTheSuperblock", {"first_avail_in_table"}},
        {"AppendPointBeyondMaxSectors", {"first_avail_beyond_max"}},
        {"DataInsideTheTable", {"run_in_table"}},
        {"AppendPointInsideALiveRun", {"run_beyond_first_avail"}},
        {"LiveRunWraps", {"run_beyond_first_avail"}},
        {"OutOfOrder", {"run_out_of_order"}},
        {"LiveRunsOverlap", {"run_out_of_order", "overlapping_run"}},
        {"DeletedShortOfItsSuccessor", {"deleted_run_gap"}},
        {"FlagsBeyondBitZero", {"bad_flags"}},
        {"NameWithoutItsEnd", {"unterminated_name"}},
        {"FramesBeyondALastSector", {"bad_last_sector_bytes"}},
        {"NameTwice", {"duplicate_name"}},
        {"MovieIndexLongerThanItsRun", {"frame_index_too_long"}},
        {"MovieFrameOutsideItsRun", {"frame_beyond_run"}},
        {"InterruptedReplacement", {"duplicate_name"}},
        {"TwoNamesEqualWithoutARecord", {"duplicate_name"}},
        {"EightSectorsLost", {"lost_sectors"}},
        {"FlippedSectorCount", {"run_beyond_first_avail", "run_out_of_order"}},
        {"FloppySound", {}},
        {"FloppyRunsOverlap", {"overlapping_run"}},
        {"FloppyAppendPointBeyondTheRuns", {"lost_sectors"}},
    };
    return rows;
}

// --json: the same problems as the lines, each with its kind and slot, the
// summary's counts and the exit status, in valid JSON.
TEST_P(VolcheckDamaged, JsonGivesTheProblemsWithTheirKinds) {
    const Damaged& d = GetParam();
    const auto kinds = kind_rows().find(d.name);
    ASSERT_NE(kinds, kind_rows().end()) << "no kind row for " << d.name;
    const RunResult lines = run("volcheck", {"-i", image}, {.uid = ordinary_user()});
    const RunResult r = run("volcheck", {"--json", "-i", image}, {.uid = ordinary_user()});
    EXPECT_EQ(r.status, d.status);
    EXPECT_EQ(r.err, "");
    const std::optional<FlatJson> parsed = flatten_json(r.out);
    if (!parsed) GTEST_SKIP() << "python3 is not installed";
    const FlatJson& flat = *parsed;
    ASSERT_EQ(flat.error, "") << r.out;
    const auto& v = flat.values;
    EXPECT_EQ(v.at("checked"), "true");
    EXPECT_EQ(v.at("status"), std::to_string(d.status));
    EXPECT_EQ(v.at("floppy"), d.floppy ? "true" : "false");
    EXPECT_EQ(v.at("medium_sectors"), std::to_string(d.floppy ? floppy_sectors : medium_sectors));
    const std::size_t count = kinds->second.size();
    ASSERT_EQ(v.at("problems.length"), std::to_string(count));
    EXPECT_EQ(v.at("summary.problems"), std::to_string(count));
    // Each problem as its line would show it, from its fields.
    std::string rebuilt;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string at = "problems." + std::to_string(i) + ".";
        EXPECT_EQ(v.at(at + "kind"), "\"" + kinds->second[i] + "\"") << at;
        const std::string what = v.at(at + "what");
        const std::string slot = v.at(at + "slot");
        const std::string name = v.at(at + "name");
        if (slot == "null") {
            EXPECT_EQ(name, "\"\"");
            rebuilt += "volume: ";
        } else {
            std::string shown = name.substr(1, name.size() - 2);
            if (shown == "odd\\u007f") shown = "odd\\x7f";  // the one name with a byte the line escapes
            rebuilt += "slot " + slot + " <" + shown + ">: ";
        }
        rebuilt += what.substr(1, what.size() - 2) + "\n";
    }
    const std::string summary_line = lines.out.substr(lines.out.rfind('\n', lines.out.size() - 2) + 1);
    EXPECT_EQ(rebuilt + summary_line, lines.out);
    EXPECT_EQ(summary_line, text(summary(std::stoull(v.at("summary.objects")), std::stoi(v.at("summary.live")),
                                         std::stoi(v.at("summary.deleted")), std::stoull(v.at("summary.live_sectors")),
                                         static_cast<int>(count))));
}

// A writer refuses a volume that is unsafe to write, naming the first such
// problem, and changes nothing; so it does with a volume it cannot load and
// with a floppy. A volume whose problems leave writing safe is not refused.
TEST_P(VolcheckDamaged, WritersRefuseWhatIsUnsafeToWrite) {
    const Damaged& d = GetParam();
    const std::string object = dir.path + "/clip.y8";
    // A sound object of 2 sectors, 1024 bytes of data, so nothing about the object itself gives
    // volstore a reason to refuse.
    write_file(object, object_file(make_record({.name = "clip", .sectors = 2}), sample_bytes(1024, 3)));
    // The last entry's name makes the erase aim at something that is in the table. An empty table
    // has none, so the name of the object just offered to volstore serves instead.
    const std::string erased = d.entries.empty() ? "clip" : d.entries.back().name;
    // Read once before both commands and compared once after both, so a change made by either of
    // them is caught.
    const std::vector<std::uint8_t> before = read_file(image);
    const RunResult store = run("volstore", {"-i", image, "-f", object}, {.uid = ordinary_user()});
    // The answer to the confirmation is supplied, so an unchanged image is due to the refusal and
    // not to an unanswered question.
    const RunResult erase = run("volerase", {"-i", image, "-m", erased}, {.input = "yes\n", .uid = ordinary_user()});
    // Here only the status and the untouched image are checked, since the message depends on why
    // the volume was turned away.
    if (d.floppy || !d.loads) {
        EXPECT_EQ(store.status, 1);
        EXPECT_EQ(erase.status, 1);
        EXPECT_TRUE(read_file(image) == before) << "the image changed";
        return;
    }
    // Only the absence of a refusal is tested. The store or the erase may succeed or fail for
    // other reasons, so neither their status nor the image, which may have changed by now, is
    // compared.
    if (d.refusal.empty()) {
        EXPECT_EQ(store.err.find("damaged"), std::string::npos) << store.err;
        EXPECT_EQ(erase.err.find("damaged"), std::string::npos) << erase.err;
        return;
    }
    // It begins with the bracket that closes the image path in the two messages below, which
    // differ only in the program's name. The advice names the exact command that repairs this
    // image.
    const std::string tail = ">: " + d.refusal + "; run \"volcheck -i " + image + " --repair\"\n";
    EXPECT_EQ(store.err, "volstore: not writing to damaged volume <" + image + tail);
    EXPECT_EQ(store.out, "");
    EXPECT_EQ(store.status, 1);
    EXPECT_EQ(erase.err, "volerase: not writing to damaged volume <" + image + tail);
    // With empty output here and nothing but the refusal on standard error, the volume is judged
    // before the user is asked to confirm anything.
    EXPECT_EQ(erase.out, "");
    EXPECT_EQ(erase.status, 1);
    EXPECT_TRUE(read_file(image) == before) << "the image changed";
}

// A reader lists a damaged volume after one warning naming its first
// problem (of those it sees in the table), unless the table cannot be read.
TEST_P(VolcheckDamaged, ReadersWarnAndList) {
    const Damaged& d = GetParam();
    const RunResult r = run("volshow", {"-i", image}, {.uid = ordinary_user()});
    if (!d.loads) {
        EXPECT_EQ(r.status, 1);  // after a read or allocation failure
        EXPECT_EQ(r.out, "");
        return;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Image <" + image + ">\n", 0), 0u) << r.out;
    if (d.status == 0 || !d.in_table) {
        EXPECT_EQ(r.err, "");
        return;
    }
    const std::string first = text(d.out.substr(0, d.out.find('\n')));
    EXPECT_EQ(r.err,
              "volshow: warning: damaged volume <" + image + ">: " + first + "; run \"volcheck -i " + image + "\"\n");
}

// What the repair makes of each damaged volume: the status of --repair and
// of --repair -y, the repair lines of --repair -y ("{img}" the image), and
// the slots whose entries -y gives up. Every other live entry, and every
// byte outside sector 0 and the table, is as it was; a repaired volume checks
// clean and a second repair changes nothing.
struct RepairRow {
    // 0 means that nothing needed repair, 1 that everything was repaired, so that the next check
    // is clean, and 4 that problems remain. Repairs may have been made with 4 as well.
    int status = 0;
    // Differs from `status` in the rows where a repair has to give up an entry that may still be
    // wanted, which only -y allows. Where both are 4, no repair is known for the damage, even with
    // -y.
    int status_yes = 0;
    // Compared in full and in order, but only for the run with -y.
    std::string lines_yes;
    // Lists only slots that were live before. CurObjectsAboveMaxObjects loses the records of slots
    // 4 and 5, yet only 4 stands here, because slot 5 was already deleted and the test passes over
    // deleted slots.
    std::vector<std::uint32_t> given_up;
};

const std::map<std::string, RepairRow>& repair_rows() {
    static const std::map<std::string, RepairRow> rows = {
        {"Sound", {0, 0, "", {}}},
        // The records past MaxObjects lie before the first run: the table is larger.
        {"CurObjectsAboveMaxObjects",
         {1,
          1,
          "repaired: volume: MaxObjects 4 set to 8: the first run begins at sector 3\n"
          "repaired: slot 5 <p5>: deleted run 3+2 set to 13+0\n",
          {}}},
        {"CurObjectsBeyondTheMedium", {4, 4, "", {}}},
        {"CurObjectsAtTheTopOfTheRange", {4, 4, "", {}}},
        {"TableBeyondTheMedium", {4, 4, "", {}}},
        {"TableBeyondMaxSectors", {4, 4, "", {}}},
        {"MaxSectorsBeyondTheMedium",
         {1, 1, "repaired: volume: MaxSectors 8192 set to the medium's 4096 sectors\n", {}}},
        {"TableInsideSystemAreas", {4, 4, "", {}}},
        {"AppendPointAtTheSuperblock", {1, 1, "repaired: volume: FirstAvail 0 set to 5\n", {}}},
        {"AppendPointBeyondMaxSectors", {1, 1, "repaired: volume: FirstAvail 4097 set to 5\n", {}}},
        {"DataInsideTheTable", {1, 1, "repaired: slot 0 <gone>: deleted run 2+3 set to 5+0\n", {}}},
        {"AppendPointInsideALiveRun", {1, 1, "repaired: volume: FirstAvail 10 set to 15\n", {}}},
        {"LiveRunWraps",
         {4,
          1,
          "repaired: slot 0 <a>: entry deleted: its run 5+4294967295 lies outside the data area 5-4096 (its data is "
          "left as it is) (gives up the entry)\n",
          {0}}},
        {"OutOfOrder",
         {4,
          1,
          "repaired: slot 1 <b>: entry deleted: its run 5+2 overlaps or precedes that of slot 0 (its data is left as "
          "it is) (gives up the entry)\n",
          {1}}},
        {"LiveRunsOverlap",
         {4,
          1,
          "repaired: slot 2 <c>: entry deleted: its run 8+2 overlaps or precedes that of slot 1 (its data is left as "
          "it is) (gives up the entry)\n",
          {2}}},
        {"DeletedShortOfItsSuccessor", {1, 1, "repaired: slot 0 <a>: deleted run 5+2 set to 5+5\n", {}}},
        {"FlagsBeyondBitZero", {1, 1, "repaired: slot 0 <odd\\x7f>: flags 0x82 set to 0x00\n", {}}},
        {"NameWithoutItsEnd",
         {1,
          1,
          "repaired: slot 0 <" + name64 +
              ">: name terminated after its first 63 characters (gives up the name's 64th character)\n",
          {}}},
        {"FramesBeyondALastSector", {4, 4, "", {}}},
        {"NameTwice",
         {4,
          1,
          "repaired: slot 2 <a>: entry deleted: slot 0 holds the same name, created at the same time (gives up the "
          "entry)\n",
          {2}}},
        {"MovieIndexLongerThanItsRun", {4, 4, "", {}}},
        {"MovieFrameOutsideItsRun", {4, 4, "", {}}},
        {"InterruptedReplacement",
         {1,
          1,
          "repaired: slot 0 <clip>: entry deleted: slot 4 holds the same name and records replacing it (a replacement "
          "cut short) (gives up the entry that was being replaced)\n",
          {0}}},
        {"TwoNamesEqualWithoutARecord",
         {4,
          1,
          "repaired: slot 0 <clip>: entry deleted: slot 4 holds the same name, created later (gives up the entry)\n",
          {0}}},
        {"EightSectorsLost", {1, 1, "repaired: volume: FirstAvail 20 set to 12\n", {}}},
        {"FlippedSectorCount",
         {4,
          1,
          "repaired: slot 1 <b>: entry deleted: its run 7+16777219 lies outside the data area 5-4096 (its data is "
          "left as it is) (gives up the entry)\n",
          {1}}},
        {"FloppySound", {0, 0, "", {}}},
        {"FloppyAppendPointBeyondTheRuns", {1, 1, "repaired: volume: FirstAvail 60 set to 55\n", {}}},
        {"FloppyRunsOverlap",
         {4,
          1,
          "repaired: slot 1 <B>: entry deleted: its run 45+2 overlaps that of slot 0 (its data is left as it is) "
          "(gives up the entry)\n",
          {1}}},
    };
    return rows;
}

// The lines of `out` that begin with `prefix`.
std::string lines_with(const std::string& out, const std::string& prefix) {
    std::string kept;
    // `at` is always the start of a line and moves to the character after its newline, so empty
    // text gives no pass at all.
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        // The newline is kept, so the result can be compared with whole lines. A last line without
        // a newline is taken up to the end of the text.
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        if (line.rfind(prefix, 0) == 0) kept += line;
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return kept;
}

TEST_P(VolcheckDamaged, RepairsWhatItCan) {
    const Damaged& d = GetParam();
    const auto row = repair_rows().find(d.name);
    ASSERT_NE(row, repair_rows().end()) << "no repair row for " << d.name;
    const RepairRow& want = row->second;
    const std::vector<std::uint8_t> before = read_file(image);
    const VolumeState state_before = read_state(image);
    const std::uint64_t data_from = f::table_end(f::get(state_before.counters, f::counter::FirstDataSector),
                                                 f::get(state_before.counters, f::counter::MaxObjects)) *
                                    f::sector_size;

    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "--repair -y" : "--repair");
        write_file(image, before);
        std::vector<std::string> args = {"-i", image, "--repair"};
        if (yes) args.push_back("-y");
        const RunResult r = run("volcheck", args, {.uid = ordinary_user()});
        EXPECT_EQ(r.status, yes ? want.status_yes : want.status) << r.out << r.err;
        // The check's own lines come first, as without --repair.
        EXPECT_EQ(r.out.substr(0, std::min(r.out.size(), text(d.out).size())), text(d.out));
        if (yes) {
            EXPECT_EQ(lines_with(r.out, "repaired: "), text(want.lines_yes));
        }
        const std::vector<std::uint8_t> after = read_file(image);
        if (r.status == 0 || lines_with(r.out, "repaired: ").empty()) {
            EXPECT_TRUE(after == before) << "the image changed";
            continue;
        }
        // No object's data is written: only sector 0 and the table (by the
        // counters before or after) change.
        const VolumeState state_after = read_state(image);
        const std::uint64_t table_to = std::max(data_from,
                                                f::table_end(f::get(state_after.counters, f::counter::FirstDataSector),
                                                             f::get(state_after.counters, f::counter::MaxObjects)) *
                                                    f::sector_size);
        if (table_to < before.size()) {
            EXPECT_TRUE(std::equal(after.begin() + static_cast<std::ptrdiff_t>(table_to), after.end(),
                                   before.begin() + static_cast<std::ptrdiff_t>(table_to)));
        }
        for (std::size_t i = 0; i < state_before.table.size(); ++i) {
            const mhead& old = state_before.table[i];
            if ((f::get(old, f::rec::flags) & f::flag_deleted) != 0) continue;
            const bool gone = yes ? std::count(want.given_up.begin(), want.given_up.end(), i) != 0
                                  : d.name == std::string("InterruptedReplacement") && i == 0;
            if (gone && i >= state_after.table.size()) continue;  // beyond the table: CurObjects lowered
            ASSERT_LT(i, state_after.table.size());
            const mhead& now = state_after.table[i];
            EXPECT_EQ((f::get(now, f::rec::flags) & f::flag_deleted) != 0, gone) << "slot " << i;
            if (gone) continue;
            mhead expected = old;
            expected[f::rec::name_offset + f::rec::name_size - 1] = 0;  // a name's repair
            f::put(expected, f::rec::flags, static_cast<std::uint8_t>(f::get(old, f::rec::flags) & f::flag_deleted));
            EXPECT_EQ(now, expected) << "slot " << i;
        }
        if (r.status != 1) continue;
        const RunResult again = run("volcheck", args, {.uid = ordinary_user()});
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_TRUE(read_file(image) == after) << "a second repair changed the image";
        EXPECT_EQ(run("volcheck", {"-i", image}, {.uid = ordinary_user()}).status, 0);
    }
}

// The row's name becomes the test's name, so it has to be unique and made of letters and digits,
// as GoogleTest requires. This also lets a single kind of damage be run with a filter.
INSTANTIATE_TEST_SUITE_P(, VolcheckDamaged, testing::ValuesIn(damaged),
                         [](const auto& row) { return std::string(row.param.name); });

// --- the program's own edges ----------------------------------------------------

class Volcheck : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0); }
    // These checks need no more than read access, so they run as the ordinary user on an image
    // that keeps the mode it was created with.
    RunResult check(const std::vector<std::string>& args) { return run("volcheck", args, {.uid = ordinary_user()}); }

    TempDir dir;
    std::string image = dir.path + "/v.img";
};

TEST_F(Volcheck, UsageErrors) {
    write_file(image, std::string(4096, '\0'));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"-q"}, {"-x", "-i", image}, {"-i", image, "extra"}, {"-i"}, {"-i", image, "-y"}}) {
        const RunResult r = check(args);
        EXPECT_EQ(r.status, 16) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Usage: volcheck (-p <y8fs partition> | -i <image file>) [-q] [-v] [--json] "
                             "[--read-data] [--repair [-y]]\n"),
                  std::string::npos)
            << r.err;
    }
    const RunResult both = check({"-p", "/dev/null", "-i", image});
    EXPECT_EQ(both.status, 16);
    EXPECT_EQ(both.err,
              "volcheck: give either a partition or an image file (-i), not both\n"
              "Usage: volcheck (-p <y8fs partition> | -i <image file>) [-q] [-v] [--json] [--read-data] "
              "[--repair [-y]]\n"
              "       (with -i: [--partition <n> | --offset <bytes>[,<length>]])\n");
}

// A report that cannot be written is a failure, whatever the check found;
// a repair is still made.
TEST_F(Volcheck, AReportThatCannotBeWrittenFails) {
    write_file(image, std::string(std::size_t{medium_sectors} * f::sector_size, '\0'));
    // The run ends at 5 + 2 = 7 but the append point is 20, so there is a problem to report and
    // one that --repair can mend without -y.
    write_volume(image, volume(20), {{.name = "a", .sectors = 2, .start = 5}});
    // The shell is needed for the redirection. Both paths are quoted so that it passes them on
    // unchanged.
    const std::string line = "'" + program_path("volcheck") + "' -i '" + image + "'";
    // Writing to /dev/full fails with "No space left on device". The status must be 8 where a
    // working output would give 4, 4 and 1. --repair has to come last, because it changes the
    // volume that the other two look at.
    for (const std::string options : {"", " -q", " --repair"}) {
        const RunResult r = run_shell(line + options + " >/dev/full");
        EXPECT_EQ(r.status, 8) << options;
        EXPECT_EQ(r.err, "volcheck: could not write the report: No space left on device\n") << options;
    }
    // The append point has moved from 20 to 7, so the repair reached the image although its report
    // was lost.
    EXPECT_EQ(f::get(read_counters(image), f::counter::FirstAvail), 7u);
    EXPECT_EQ(run("volcheck", {"-i", image}).status, 0);
}

// Status 8: nothing that could be checked.
TEST_F(Volcheck, CouldNotCheck) {
    const std::string missing = dir.path + "/missing.img";
    const RunResult none = check({"-i", missing});
    EXPECT_EQ(none.status, 8);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, missing + ": No such file or directory\ny8fs_open: Could not open (" + missing +
                            ") for reading\nvolcheck: could not check image <" + missing + ">\n");

    write_file(image, std::string(4096, '\0'));
    const RunResult blank = check({"-i", image});
    EXPECT_EQ(blank.status, 8);
    EXPECT_EQ(blank.err, "y8fs_open: Signature wrong on " + image +
                             " (begins with 00 00 00 00)\n"
                             "volcheck: could not check image <" +
                             image + ">\n");

    write_volume(image, {.version = {'0', '0', '2', '.', '0', '0', '1', 0}}, {});
    const RunResult version = check({"-i", image});
    EXPECT_EQ(version.status, 8);
    EXPECT_EQ(version.err, "y8fs_open: version wrong on " + image +
                               " (002.001)\n"
                               "volcheck: could not check image <" +
                               image + ">\n");

    write_file(image, std::string(100, '\0'));  // not even a whole sector
    const RunResult short_image = check({"-i", image});
    EXPECT_EQ(short_image.status, 8);
    EXPECT_EQ(short_image.err, "y8fs_open: Could not read 1st block (" + image +
                                   ")\n"
                                   "volcheck: could not check image <" +
                                   image + ">\n");
}

// --json's edges: a volume not checked still gives an object with its
// status; a usage error gives none; --read-data's problems and a repair's
// repairs and what is left come with their kinds.
TEST_F(Volcheck, JsonOfWhatCouldNotBeCheckedReadOrRepaired) {
    const std::string missing = dir.path + "/missing.img";
    const RunResult none = check({"--json", "-i", missing});
    EXPECT_EQ(none.status, 8);
    EXPECT_EQ(none.out, "{\"volume\":\"" + missing + "\",\"medium\":\"image\",\"checked\":false,\n\"status\":8}\n");
    EXPECT_EQ(none.err, missing + ": No such file or directory\ny8fs_open: Could not open (" + missing +
                            ") for reading\nvolcheck: could not check image <" + missing + ">\n");
    const RunResult usage = check({"--json"});
    EXPECT_EQ(usage.status, 16);
    EXPECT_EQ(usage.out, "");

    write_file(image, std::string(64 * f::sector_size, '\0'));
    write_volume(image, {.max_objects = 16, .max_sectors = 64, .first_avail = 64},
                 {{.name = "whole", .sectors = 20, .start = 5},
                  {.name = "gone", .sectors = 25, .start = 25, .flags = 1},
                  {.name = "tail", .sectors = 14, .start = 50}});
    ASSERT_EQ(::truncate(image.c_str(), 60 * f::sector_size + 100), 0);
    const RunResult read = check({"--json", "--read-data", "-q", "-i", image});
    EXPECT_EQ(read.status, 4);
    std::optional<FlatJson> flat = flatten_json(read.out);
    if (!flat) GTEST_SKIP() << "python3 is not installed";
    ASSERT_EQ(flat->error, "") << read.out;
    EXPECT_EQ(flat->lines,
              "volume=\"" + image +
                  "\"\nmedium=\"image\"\nfloppy=false\ncounters.MaxObjects=16\n"
                  "counters.CurObjects=3\ncounters.MaxSectors=64\ncounters.FirstAvail=64\ncounters.Sys16Sectr=0\n"
                  "counters.Sys32Sectr=0\ncounters.FirstDataSector=1\nchecked=true\nmedium_sectors=60\nread_data="
                  "true\n"
                  "problems.length=2\n"
                  "problems.0.kind=\"max_sectors_beyond_medium\"\nproblems.0.slot=null\nproblems.0.name=\"\"\n"
                  "problems.0.unsafe=true\nproblems.0.what=\"MaxSectors 64 exceeds the medium's 60 sectors\"\n"
                  "problems.1.kind=\"unreadable_data\"\nproblems.1.slot=2\nproblems.1.name=\"tail\"\n"
                  "problems.1.unsafe=false\nproblems.1.what=\"4 of its 14 sectors cannot be read, the first at "
                  "60\"\n"
                  "summary.objects=3\nsummary.live=2\nsummary.deleted=1\nsummary.live_sectors=34\nsummary.problems="
                  "2\n"
                  "status=4\n");

    // Lost sectors and a stray flag, both repaired: the counters as the repair left them.
    write_file(image, std::string(64 * f::sector_size, '\0'));
    write_volume(image, {.max_objects = 16, .max_sectors = 64, .first_avail = 20},
                 {{.name = "a", .sectors = 2, .start = 5, .flags = 0x82}});
    const RunResult repair = run("volcheck", {"--json", "--repair", "-i", image});
    EXPECT_EQ(repair.status, 1);
    EXPECT_EQ(repair.err, "");
    flat = flatten_json(repair.out);
    ASSERT_EQ(flat->error, "") << repair.out;
    const auto& v = flat->values;
    EXPECT_EQ(v.at("counters.FirstAvail"), "7");
    EXPECT_EQ(v.at("problems.length"), "2");
    EXPECT_EQ(v.at("problems.0.kind"), "\"bad_flags\"");
    EXPECT_EQ(v.at("problems.1.kind"), "\"lost_sectors\"");
    EXPECT_EQ(v.at("repairs.length"), "2");
    EXPECT_EQ(v.at("repairs.0.kind"), "\"odd_flags\"");
    EXPECT_EQ(v.at("repairs.0.slot"), "0");
    EXPECT_EQ(v.at("repairs.0.what"), "\"flags 0x82 set to 0x00\"");
    EXPECT_EQ(v.at("repairs.0.gives_up"), "null");
    EXPECT_EQ(v.at("repairs.1.kind"), "\"first_avail\"");
    EXPECT_EQ(v.at("repairs.1.slot"), "null");
    EXPECT_EQ(v.at("repairs.1.what"), "\"FirstAvail 20 set to 7\"");
    EXPECT_EQ(v.at("left.length"), "0");
    EXPECT_EQ(v.at("status"), "1");
    EXPECT_EQ(f::get(read_counters(image), f::counter::FirstAvail), 7u);

    // Runs that overlap: only -y repairs them, so nothing is repaired and
    // every problem is left.
    write_file(image, std::string(64 * f::sector_size, '\0'));
    write_volume(image, {.max_objects = 16, .max_sectors = 64, .first_avail = 9},
                 {{.name = "a", .sectors = 3, .start = 5}, {.name = "b", .sectors = 2, .start = 7}});
    const std::vector<std::uint8_t> before = read_file(image);
    const RunResult left = run("volcheck", {"--json", "--repair", "-i", image});
    EXPECT_EQ(left.status, 4);
    flat = flatten_json(left.out);
    ASSERT_EQ(flat->error, "") << left.out;
    const auto& l = flat->values;
    EXPECT_EQ(l.at("repairs.length"), "0");
    EXPECT_NE(l.at("left.length"), "0");
    EXPECT_EQ(l.at("left.0.kind"), "\"run_out_of_order\"");
    EXPECT_EQ(l.at("status"), "4");
    EXPECT_TRUE(read_file(image) == before) << "the image changed";
}

// --read-data reads every live run: a run that lies partly past the end of
// the image file is unreadable there; deleted runs are not read.
TEST_F(Volcheck, ReadDataReportsUnreadableSectors) {
    write_file(image, std::string(64 * f::sector_size, '\0'));  // 64 sectors on the medium
    write_volume(image, {.max_objects = 16, .max_sectors = 64, .first_avail = 64},
                 {{.name = "whole", .sectors = 20, .start = 5},
                  {.name = "gone", .sectors = 25, .start = 25, .flags = 1},
                  {.name = "tail", .sectors = 14, .start = 50}});
    // MaxSectors 64 on a medium of 60 sectors: the last run's last 4 sectors are missing.
    ASSERT_EQ(::truncate(image.c_str(), 60 * f::sector_size + 100), 0);
    const RunResult plain = check({"-q", "-i", image});
    EXPECT_EQ(plain.out, "volume: MaxSectors 64 exceeds the medium's 60 sectors\n");
    const RunResult r = check({"--read-data", "-i", image});
    EXPECT_EQ(r.out,
              "volume: MaxSectors 64 exceeds the medium's 60 sectors\n"
              "slot 2 <tail>: 4 of its 14 sectors cannot be read, the first at 60\n" +
                  image + ": 3 objects, 2 live, 1 deleted, 34 sectors used, 2 problems\n");
    EXPECT_EQ(r.status, 4);

    // A run of more than one large transfer, all readable.
    write_file(image, std::string(5000 * f::sector_size, '\0'));
    write_volume(image, {.max_objects = 16, .max_sectors = 5000, .first_avail = 4505},
                 {{.name = "big", .sectors = 4500, .start = 5}});
    const RunResult big = check({"-q", "--read-data", "-i", image});
    EXPECT_EQ(big.out, "");
    EXPECT_EQ(big.status, 0);
}

// --read-data reads neighbouring runs together; an unreadable stretch of
// the medium is found sector by sector and counted for each run it lies in:
// the end of one run, a deleted run, the next run whole, part of a run of
// more than one large transfer, and a run (out of order) over the deleted
// one. The image is served by a file system of the tests' own whose reads
// of sectors 11 to 2099 fail. With two runs of 65 MiB after them the data
// is read by two readers side by side, the one with the stretch stopping
// there for the reader in one to go on.
TEST_F(Volcheck, ReadDataNamesEachRunOfAnUnreadableStretch) {
    const std::string reason = fuse_unavailable();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::vector<EntryPlan> runs = {{.name = "a", .sectors = 3, .start = 5},
                                         {.name = "b", .sectors = 4, .start = 8},
                                         {.name = "gone", .sectors = 2, .start = 12, .flags = 1},
                                         {.name = "c", .sectors = 2, .start = 14},
                                         {.name = "big", .sectors = 3000, .start = 16},
                                         {.name = "over", .sectors = 3, .start = 13}};
    const std::string lines =
        "slot 5 <over>: data at 13 starts before the data of slot 4 ends at 3016\n"
        "slot 3 <c>: data 14+2 overlaps the data of slot 5\n"
        "slot 1 <b>: 1 of its 4 sectors cannot be read, the first at 11\n"
        "slot 3 <c>: 2 of its 2 sectors cannot be read, the first at 14\n"
        "slot 4 <big>: 2084 of its 3000 sectors cannot be read, the first at 16\n"
        "slot 5 <over>: 3 of its 3 sectors cannot be read, the first at 13\n";
    constexpr std::uint32_t large = 133120;  // 65 MiB
    for (const bool side_by_side : {false, true}) {
        SCOPED_TRACE(side_by_side);
        std::vector<EntryPlan> entries = runs;
        std::uint32_t end = 3016;
        if (side_by_side) {
            entries.push_back({.name = "large1", .sectors = large, .start = end});
            entries.push_back({.name = "large2", .sectors = large, .start = end + large});
            end += 2 * large;
        }
        write_file(image, "");
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(std::uint64_t{end + 64} * f::sector_size)), 0);
        write_volume(image, {.max_objects = 16, .max_sectors = end + 64, .first_avail = end}, entries);
        const std::string served = dir.path + "/served";
        ASSERT_EQ(::mkdir(served.c_str(), 0755), 0);
        const RunResult up = run("y8-faultfs",
                                 {image, std::to_string(11 * 512), std::to_string((2100 - 11) * 512), served});
        ASSERT_EQ(up.status, 0) << up.err;
        const std::string unreadable = served + "/v.img";
        const RunResult r = run("volcheck", {"--read-data", "-i", unreadable});
        const std::string live = side_by_side ? "8 objects, 7 live" : "6 objects, 5 live";
        EXPECT_EQ(r.out, lines + unreadable + ": " + live + ", 1 deleted, " + std::to_string(end - 4) +
                             " sectors used, 6 problems\n");
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(run_shell("fusermount3 -u '" + served + "'").status, 0);
        ASSERT_EQ(::rmdir(served.c_str()), 0);
    }
}

TEST_F(Volcheck, VerboseShowsCountersAndWhatIsUnsafe) {
    write_file(image, std::string(std::size_t{medium_sectors} * f::sector_size, '\0'));
    write_volume(image, volume(10), {{.name = "a", .sectors = 10, .start = 5, .flags = 2}});
    const RunResult r = check({"-v", "-i", image});
    EXPECT_EQ(r.out,
              "MaxObjects 16, CurObjects 1, MaxSectors 4096, FirstAvail 10, FirstDataSector 1, Sys16Sectr 0, "
              "Sys32Sectr 0\n"
              "The medium holds 4096 sectors; checked by the rules of a partition volume\n"
              "Free sectors: 4086, the largest run 4086\n"
              "slot 0 <a>: flags 0x02: no bit but bit 0 (deleted) may be set\n"
              "slot 0 <a>: data 5+10 reaches beyond FirstAvail 10 (writing is unsafe)\n" +
                  image + ": 1 objects, 1 live, 0 deleted, 10 sectors used, 2 problems\n");
    EXPECT_EQ(r.status, 4);
}

// --- sound volumes from every writer ---------------------------------------------

// An object file of `sectors` sectors named `name`.
std::string object(const std::string& dir, const std::string& name, std::uint32_t sectors) {
    const std::string path = dir + "/" + name + ".y8";
    // The sector count also seeds the sample data, so objects of different sizes differ in
    // content. The 100 frames stay below the limit of 511 that volcheck sets for a last sector.
    write_file(path, object_file(make_record({.name = name, .sectors = sectors, .frames = 100}),
                                 sample_bytes(std::size_t{sectors} * f::sector_size, static_cast<int>(sectors))));
    return path;
}

// volprep, then stores and erases that leave every kind of slot: a deleted
// slot widened over its neighbour's run, one reused by a shorter object, and
// a last slot given back. After each step the volume checks clean and
// volshow warns of nothing.
void walk_partition(const std::string& dir, const std::string& option, const std::string& medium, int uid) {
    const auto expect_clean = [&](const std::string& step) {
        SCOPED_TRACE(step);
        const RunResult c = run("volcheck", {option, medium}, {.uid = uid});
        EXPECT_EQ(c.status, 0) << c.out;
        EXPECT_NE(c.out.find(", 0 problems\n"), std::string::npos) << c.out;
        EXPECT_EQ(c.out.find("\n"), c.out.size() - 1) << c.out;
        const RunResult show = run(
            "volshow", option == "-i" ? std::vector<std::string>{"-i", medium} : std::vector<std::string>{medium},
            {.uid = uid});
        EXPECT_EQ(show.status, 0);
        EXPECT_EQ(show.err, "");
    };
    const std::vector<std::string> vol = {option, medium};
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), vol.begin(), vol.end());
        return args;
    };
    const RunResult prep = run(
        "volprep",
        option == "-i" ? std::vector<std::string>{"-i", medium, "16"} : std::vector<std::string>{medium, "16"},
        {.input = "yes\n", .uid = uid});
    ASSERT_EQ(prep.status, 0) << prep.err;
    expect_clean("volprep");
    for (const auto& [name, sectors] :
         std::vector<std::pair<std::string, std::uint32_t>>{{"one", 3}, {"two", 5}, {"three", 2}, {"four", 4}}) {
        ASSERT_EQ(run("volstore", with({"-f", object(dir, name, sectors)}), {.uid = uid}).status, 0);
    }
    expect_clean("four stores");
    for (const char* name : {"two", "three"}) {  // "two" widened over the run of "three"
        ASSERT_EQ(run("volerase", with({"-m", name}), {.input = "yes\n", .uid = uid}).status, 0);
        expect_clean(std::string("erase ") + name);
    }
    ASSERT_EQ(run("volstore", with({"-f", object(dir, "small", 1)}), {.uid = uid}).status, 0);
    expect_clean("store into a deleted slot");
    ASSERT_EQ(run("volerase", with({"-m", "four"}), {.input = "yes\n", .uid = uid}).status, 0);
    expect_clean("erase the last slot");
    ASSERT_EQ(run("volerase", with({"-m", "small"}), {.input = "yes\n", .uid = uid}).status, 0);
    expect_clean("erase the reused slot");
    const RunResult data = run("volcheck", {"-q", "--read-data", option, medium}, {.uid = uid});
    EXPECT_EQ(data.out, "");
    EXPECT_EQ(data.status, 0);
}

TEST_F(Volcheck, EveryPartitionWriterLeavesItSoundOnAnImage) {
    write_file(image, std::string(std::size_t{medium_sectors} * f::sector_size, '\0'));
    // The walk prepares, stores and erases as the ordinary user, who therefore needs write access
    // to the image.
    ASSERT_EQ(::chmod(image.c_str(), 0666), 0);
    walk_partition(dir.path, "-i", image, ordinary_user());
}

// Two objects stored by the programs, then one byte of the older one's name
// flipped so that both names are equal: nothing on the medium tells which
// entry is sound, so the repair without -y gives up neither and changes
// nothing, and says that -y would repair more; -y gives up the one created
// earlier, as it always has.
TEST_F(Volcheck, TwoNamesMadeEqualByAFlippedByteAreLeftWithoutYes) {
    write_file(image, std::string(std::size_t{medium_sectors} * f::sector_size, '\0'));
    ASSERT_EQ(run("volprep", {"-y", "-i", image, "16"}).status, 0);
    for (const auto& [name, seconds] :
         std::vector<std::pair<std::string, std::string>>{{"clip1", "1000"}, {"clip2", "2000"}}) {
        write_file(dir.path + "/" + name, sample_bytes(1500, static_cast<int>(seconds[0])));
        const std::string wrapped = dir.path + "/" + name + ".y8";
        ASSERT_EQ(run("objwrap", {"-f", dir.path + "/" + name, "-t", "DATA", "-n", name, "-o", wrapped},
                      {.env = {{"SOURCE_DATE_EPOCH", seconds}}})
                      .status,
                  0);
        ASSERT_EQ(run("volstore", {"-i", image, "-f", wrapped}).status, 0);
    }
    const std::uint32_t table = f::get(read_state(image).counters, f::counter::FirstDataSector);
    write_bytes(image, std::uint64_t{table} * f::sector_size + f::rec::name_offset + 4, {'2'});
    const std::vector<std::uint8_t> flipped = read_file(image);

    const RunResult plain = run("volcheck", {"-i", image, "--repair"});
    EXPECT_EQ(plain.status, 4) << plain.out;
    EXPECT_EQ(plain.out, "slot 1 <clip2>: the name is also that of the live entry in slot 0\n" + image +
                             ": 2 objects, 2 live, 0 deleted, 6 sectors used, 1 problems\n"
                             "left: slot 1 <clip2>: the name is also that of the live entry in slot 0\n" +
                             image + ": 0 repairs made, 1 problems left\n" + image +
                             ": volcheck --repair -y would repair more, giving up entries\n");
    EXPECT_TRUE(read_file(image) == flipped) << "the image changed";

    const RunResult yes = run("volcheck", {"-i", image, "--repair", "-y"});
    EXPECT_EQ(yes.status, 1) << yes.out;
    EXPECT_NE(yes.out.find("repaired: slot 0 <clip2>: entry deleted: slot 1 holds the same name, created later "
                           "(gives up the entry)\n"),
              std::string::npos)
        << yes.out;
}

// Takes the directory and the attached device from the shared loop device fixture.
class VolcheckDevice : public LoopDeviceTest {};

TEST_F(VolcheckDevice, EveryPartitionWriterLeavesItSoundOnADevice) { walk_partition(dir.path, "-p", device, -1); }

// bootflop makes the floppy; flopput stores (into a new slot, and into a
// deleted one, with its data at the append point) and flopdrop deletes.
TEST_F(Volcheck, EveryFloppyWriterLeavesItSound) {
    const std::string floppy = dir.path + "/a.img";
    const std::string os = dir.path + "/os";
    ASSERT_EQ(::mkdir(os.c_str(), 0755), 0);
    std::string boot = std::string("\xEB\x2E\x90", 3) + std::string(5, '\0');
    boot.append(f::signature.begin(), f::signature.end());
    boot.append(f::version.begin(), f::version.end());
    write_file(os + "/BOOT.y8s", boot + std::string(100, 'b'));
    write_file(os + "/SYSTEM16.y8s", sample_bytes(700, 16));
    write_file(os + "/SYSTEM32.y8s", sample_bytes(1500, 32));
    write_file(floppy, std::string(std::size_t{floppy_sectors} * f::sector_size, '\0'));
    const auto tool = [&](const std::string& program, const std::vector<std::string>& args) {
        return run(program, args, {.env = {{"Y8_DRIVE_A", floppy}}, .cwd = dir.path});
    };
    const auto expect_clean = [&](const std::string& step) {
        SCOPED_TRACE(step);
        const RunResult c = run("volcheck", {"-i", floppy}, {.uid = ordinary_user()});
        EXPECT_EQ(c.status, 0) << c.out;
        EXPECT_EQ(c.out.find("\n"), c.out.size() - 1) << c.out;
    };
    ASSERT_EQ(::chmod(floppy.c_str(), 0666), 0);
    ASSERT_EQ(tool("bootflop", {os}).status, 0);
    expect_clean("bootflop");
    write_file(dir.path + "/a.txt", sample_bytes(1000, 1));
    write_file(dir.path + "/b.txt", sample_bytes(512, 2));
    write_file(dir.path + "/c.txt", "");
    for (const auto& [file, name] :
         std::vector<std::pair<std::string, std::string>>{{"a.txt", "A.TXT"}, {"b.txt", "B.TXT"}, {"c.txt", "C.TXT"}}) {
        ASSERT_EQ(tool("flopput", {file, name}).status, 0) << name;
    }
    expect_clean("three stores");
    ASSERT_EQ(tool("flopdrop", {"A.TXT"}).status, 0);
    expect_clean("flopdrop");
    ASSERT_EQ(tool("flopput", {"b.txt", "D.TXT"}).status, 0);  // into the slot of A.TXT, data at the end
    expect_clean("store into a deleted slot");
    const RunResult c = run("volcheck", {"-i", floppy}, {.uid = ordinary_user()});
    EXPECT_EQ(c.out, floppy + ": 3 objects, 3 live, 0 deleted, 5 sectors used, 0 problems\n");
}

}  // namespace
