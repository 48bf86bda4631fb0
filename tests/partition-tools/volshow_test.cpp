// volshow end to end: exact listings and failure lines, on image files; the
// checks of a partition's block device on real loop devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "floppy_image.h"
#include "json.h"
#include "loop_device.h"
#include "process.h"
#include "terminal.h"
#include "volume_builder.h"

using namespace y8test;

namespace {

const RunOptions utc{.env = {{"TZ", "UTC"}}};

// Live, deleted and movie entries: written to the volume at `path`, and the
// listing volshow gives of them after its first line.
std::string write_mixed_volume(const std::string& path) {
    SuperblockPlan sb;
    sb.max_objects = 16;
    sb.max_sectors = 2048;
    sb.first_avail = 683;
    write_volume(path, sb,
                 {
                     {.name = "kernel", .type = "SYS.", .sectors = 20, .start = 5},
                     {.name = "old", .type = "Mbuz", .sectors = 7, .start = 25, .flags = 1},
                     {.name = "intro",
                      .type = "Mbuz",
                      .sectors = 600,
                      .start = 32,
                      .created = 1000000000,
                      .frames = 250,
                      .audio_flags = 12,
                      .audio_rate = 44100,
                      .audio_bytes = 40000,
                      .width = 320,
                      .height = 240,
                      .fps = 25},
                     {.name = "ab", .type = "ab", .sectors = 1, .start = 632},
                     {.name = "quiet",
                      .type = "Mbuz",
                      .sectors = 50,
                      .start = 633,
                      .created = 0,
                      .frames = 3,
                      .width = 64,
                      .height = 48,
                      .fps = 1},
                 });
    return "Max. objects: 16. Currently used: 5 (31.2%)\n"
           "Max. sectors: 2048. Currently used: 683 (33.3%)\n"
           "#1: kernel. Type <SYS.>. 20 sectors.\n"
           "#2: ***DELETED***\n"
           "#3: intro. 250 frames. 600 sectors, starting at 32. Created Sun Sep  9 01:46:40 2001.\n"
           "  25 fps, img 320X240\n"
           "  Audio: 44100 samples/s, 40000 bytes/f, Stereo, 16 bits\n"
           "#4: ab. Type <ab>. 1 sectors.\n"
           "#5: quiet. 3 frames. 50 sectors, starting at 633. Created Thu Jan  1 00:00:00 1970.\n"
           "  1 fps, img 64X48\n"
           "  Audio: 0 samples/s, 0 bytes/f, Mono, 8 bits\n"
           "Free sectors: 1372, the largest run 1365\n";
}

class Volshow : public ImageFileTest {};

TEST_F(Volshow, ListsLiveDeletedAndMovieEntries) {
    const std::string listing = write_mixed_volume(image);
    const RunResult r = run("volshow", {"-i", image}, utc);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Image <" + image + ">\n" + listing);
}

TEST_F(Volshow, EmptyVolumeShowsSummaryOnly) {
    SuperblockPlan sb;
    sb.max_objects = 3;
    sb.max_sectors = 3;
    sb.first_avail = 2;
    write_volume(image, sb, {});
    const RunResult r = run("volshow", {"-i", image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Image <" + image +
                         ">\nMax. objects: 3. Currently used: 0 (0.0%)\n"
                         "Max. sectors: 3. Currently used: 2 (66.7%)\n");
}

// Damaged counters and names: zero totals show 0.0, a name that fills its
// 64 bytes without a terminator is shown as those 64 bytes and no more.
TEST_F(Volshow, DamagedFieldsAreShownSafely) {
    SuperblockPlan sb;
    sb.max_objects = 0;
    sb.max_sectors = 0;
    sb.first_avail = 9;
    write_volume(image, sb, {{.name = "x", .type = "DATA", .sectors = 4}});
    Sector table = read_sector(image, 1);
    std::fill_n(table.begin() + 21, 64 + 3, 'N');  // name and the reserved bytes after it
    write_sector(image, 1, table);
    const RunResult r = run("volshow", {"-i", image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Image <" + image +
                         ">\nMax. objects: 0. Currently used: 1 (0.0%)\n"
                         "Max. sectors: 0. Currently used: 9 (0.0%)\n"
                         "#1: " +
                         std::string(64, 'N') + ". Type <DATA>. 4 sectors.\n");
}

TEST_F(Volshow, RefusedVolumeGivesTheLibraryLineThenItsOwn) {
    SuperblockPlan sb;
    sb.version = {'0', '0', '2', '.', '0', '0', '1', 0};
    write_volume(image, sb, {});
    const RunResult r = run("volshow", {"-i", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "y8fs_open: version wrong on " + image + " (002.001)\nvolshow: error opening y8fs image <" +
                         image + ">\n");
}

// A listing of about two megabytes, built and written in blocks, from an image
// whose path is longer than any line of an entry: every line as it would be
// printed one by one, across the block boundaries.
TEST(VolshowImage, LongListingFromALongPath) {
    constexpr std::uint32_t count = 30000;
    TempDir dir;
    const std::string folder = dir.path + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
    ASSERT_EQ(run_shell("mkdir -p '" + folder + "'").status, 0);
    const std::string image = folder + "/volume.img";
    const std::uint32_t table_sectors = count / y8fs::slots_per_sector;
    std::vector<std::uint8_t> bytes((1 + table_sectors + count) * y8fs::sector_size, 0);
    SuperblockPlan sb{.max_objects = count, .max_sectors = 1 + table_sectors + count};
    sb.first_avail = 1 + table_sectors + count;
    const Sector s0 = make_sector0(sb, count);
    std::copy(s0.begin(), s0.end(), bytes.begin());

    std::string expected = "Image <" + image + ">\nMax. objects: 30000. Currently used: 30000 (100.0%)\n" +
                           "Max. sectors: 37501. Currently used: 37501 (100.0%)\n";
    std::uint32_t deleted = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        EntryPlan e{.name = "entry-" + std::to_string(i) + "-" + std::string(i % 50, 'x'),
                    .type = i % 11 == 0 ? "ab" : "DATA",
                    .sectors = 1,  // one sector each: a sound volume, listed without a warning
                    .start = 1 + table_sectors + i};
        const std::string n = "#" + std::to_string(i + 1) + ": ";
        if (i % 7 == 3) {
            e.flags = 1;
            ++deleted;
            expected += n + "***DELETED***\n";
        } else if (i % 97 == 5) {
            e = {.name = e.name,
                 .type = "Mbuz",
                 .sectors = 1,
                 .start = e.start,
                 .frames = i,
                 .audio_flags = 8,
                 .audio_rate = 8000,
                 .audio_bytes = 320,
                 .width = 160,
                 .height = 120,
                 .fps = 10};
            expected += n + e.name + ". " + std::to_string(i) + " frames. 1 sectors, starting at " +
                        std::to_string(e.start) + ". Created Thu Jan  1 00:00:00 1970.\n" +
                        "  10 fps, img 160X120\n  Audio: 8000 samples/s, 320 bytes/f, Mono, 16 bits\n";
        } else {
            expected += n + e.name + ". Type <" + e.type + ">. " + std::to_string(e.sectors) + " sectors.\n";
        }
        const mhead r = make_record(e);
        std::copy(r.begin(), r.end(), bytes.begin() + y8fs::sector_size + i * y8fs::slot_size);
    }
    // The table is full: only the deleted runs, one sector each, take a new object.
    expected += "Free sectors: " + std::to_string(deleted) + ", the largest run 1\n";
    write_file(image, bytes);
    ASSERT_GT(expected.size(), std::size_t{1} << 20);  // more than one block

    const RunResult r = run("volshow", {"-i", image}, utc);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == expected) << "got " << r.out.size() << " bytes, expected " << expected.size();
}

// Stored names and types that hold control bytes: into a pipe the listing
// keeps every byte, on a terminal each byte outside printable ASCII is
// shown as \xNN, so that no name can drive the terminal or forge a line.
TEST(VolshowImage, ControlBytesEscapedOnATerminalOnly) {
    TempDir dir;
    const std::string image = dir.path + "/hostile.img";
    write_file(image, std::string(64 * 512, '\0'));
    const std::string title =
                          "a\x1b]0;owned\x07"
                          "b",
                      forged = "x\n#9: forged", high = "caf\xc3\xa9";
    write_volume(image, {.max_objects = 8, .max_sectors = 64, .first_avail = 9},
                 {{.name = title, .type = "\x1b[2J", .sectors = 1, .start = 5},
                  {.name = forged, .sectors = 1, .start = 6},
                  {.name = high, .type = "D\x7f", .sectors = 1, .start = 7},
                  {.name = "m\x1b[1m", .type = "Mbuz", .sectors = 1, .start = 8, .frames = 1, .fps = 1}});
    const std::string head = "Image <" + image + ">\nMax. objects: 8. Currently used: 4 (50.0%)\n" +
                             "Max. sectors: 64. Currently used: 9 (14.1%)\n";
    const std::string movie_tail =
        ". 1 frames. 1 sectors, starting at 8. Created Thu Jan  1 00:00:00 1970.\n"
        "  1 fps, img 0X0\n  Audio: 0 samples/s, 0 bytes/f, Mono, 8 bits\n";
    const RunResult piped = run("volshow", {"-i", image}, utc);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, head + "#1: " + title + ". Type <\x1b[2J>. 1 sectors.\n#2: " + forged +
                             ". Type <DATA>. 1 sectors.\n#3: " + high + ". Type <D\x7f>. 1 sectors.\n#4: m\x1b[1m" +
                             movie_tail);

    TerminalRun terminal("volshow", {"-i", image}, utc);
    ASSERT_TRUE(terminal.started());
    EXPECT_EQ(terminal.wait_exit(), 0);
    std::string expected = head +
                           "#1: a\\x1b]0;owned\\x07b. Type <\\x1b[2J>. 1 sectors.\n"
                           "#2: x\\x0a#9: forged. Type <DATA>. 1 sectors.\n"
                           "#3: caf\\xc3\\xa9. Type <D\\x7f>. 1 sectors.\n#4: m\\x1b[1m" +
                           movie_tail;
    for (std::size_t at = 0; (at = expected.find('\n', at)) != std::string::npos; at += 2) expected.insert(at, "\r");
    EXPECT_EQ(terminal.shown(), expected);
}

// An output that cannot take the listing is an error, reported.
TEST(VolshowImage, FailedOutputIsAnError) {
    TempDir dir;
    const std::string image = dir.path + "/small.img";
    write_file(image, std::string(64 * 512, '\0'));
    write_volume(image, {.max_objects = 8, .max_sectors = 64, .first_avail = 6}, {{.name = "a", .start = 5}});
    const std::vector<std::uint8_t> before = read_file(image);
    const std::string volshow = "'" + program_path("volshow") + "' -i '" + image + "'";
    for (const std::string redirect : {" >/dev/full", " >&-"}) {
        SCOPED_TRACE(redirect);
        const RunResult r = run_shell(volshow + redirect);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, program_path("volshow") + ": could not write standard output (" +
                             (redirect == " >&-" ? "Bad file descriptor" : "No space left on device") + ")\n");
    }
    EXPECT_TRUE(read_file(image) == before);
}

TEST(VolshowUsage, NoArgument) {
    const RunResult r = run("volshow", {}, {.argv0 = "./vs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Usage: ./vs [--json] [-p] <y8fs partition>\n       ./vs [--json] -i <image file> [--partition <n> | "
              "--offset <bytes>[,<length>]]\n");
}

// A table of several pieces is listed whole, in slot order, and checked
// across the pieces; one whose records run past the end of the image is
// refused before a line is printed, as one read whole would be.
TEST(VolshowManyPieces, ListsChecksAndRefusesAcrossPieces) {
    TempDir dir;
    const std::string image = dir.path + "/many.img";
    constexpr std::uint32_t count = 40000;  // five pieces, over 1 MiB of listing
    constexpr std::uint32_t data_start = 1 + count / 4;
    constexpr std::uint32_t sectors = data_start + count;
    std::vector<EntryPlan> entries = consecutive_entries(count, data_start);
    entries[3].name = "twin";
    entries[30000].name = "twin";
    write_file(image, std::string(std::size_t{sectors} * 512, '\0'));
    write_volume(image, {.max_objects = count, .max_sectors = sectors, .first_avail = sectors}, entries);

    std::string listing = "Image <" + image + ">\nMax. objects: 40000. Currently used: 40000 (100.0%)\n" +
                          "Max. sectors: 50001. Currently used: 50001 (100.0%)\n";
    for (std::uint32_t slot = 0; slot < count; ++slot) {
        listing += "#" + std::to_string(slot + 1) + ": " + entries[slot].name + ". Type <DATA>. 1 sectors.\n";
    }
    RunResult r = run("volshow", {"-i", image});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == listing) << r.out.size() << " bytes, " << listing.size() << " expected";
    EXPECT_EQ(r.err, "volshow: warning: damaged volume <" + image +
                         ">: slot 30000 <twin>: the name is also that of the live entry in slot 3; run \"volcheck -i " +
                         image + "\"\n");

    // The image ends after the table sector of slot 35999.
    ASSERT_EQ(::truncate(image.c_str(), off_t{1 + 36000 / 4} * 512), 0);
    r = run("volshow", {"-i", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "y8fs_open: Colud not read sector #9001 (" + image + ")\nvolshow: error opening y8fs image <" +
                         image + ">\n");
}

// --- the listing as JSON ----------------------------------------------------------

// The report parsed by an independent, strict parser; skips without one.
#define FLATTEN_OR_SKIP(flat, text)                                   \
    const std::optional<FlatJson> flat##_parsed = flatten_json(text); \
    if (!flat##_parsed) GTEST_SKIP() << "python3 is not installed";   \
    const FlatJson& flat = *flat##_parsed;                            \
    ASSERT_EQ(flat.error, "") << text

// Every slot in use, deleted ones too, with every field: the counters as
// the format names them, the creation time both ways, and a movie's own.
TEST_F(Volshow, JsonGivesEverySlotWithItsFields) {
    (void)write_mixed_volume(image);
    const RunResult r = run("volshow", {"--json", "-i", image}, utc);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    FLATTEN_OR_SKIP(flat, r.out);
    const auto slot = [](int i, const std::string& fields) {
        std::string lines;
        for (std::size_t at = 0; at < fields.size();) {
            const std::size_t end = fields.find('\n', at);
            lines += "slots." + std::to_string(i) + "." + fields.substr(at, end - at + 1);
            at = end + 1;
        }
        return lines;
    };
    const std::string plain_start = "deleted=false\n";
    EXPECT_EQ(flat.lines,
              "volume=\"" + image +
                  "\"\nmedium=\"image\"\nfloppy=false\n"
                  "counters.MaxObjects=16\ncounters.CurObjects=5\ncounters.MaxSectors=2048\ncounters.FirstAvail="
                  "683\n"
                  "counters.Sys16Sectr=0\ncounters.Sys32Sectr=0\ncounters.FirstDataSector=1\n"
                  "slots.length=5\n" +
                  slot(0,
                       "slot=0\nnumber=1\ndeleted=false\nname=\"kernel\"\ntype=\"SYS.\"\nstart=5\nsectors=20\n"
                       "length=10240\nflags=0\ncreated=0\ncreated_utc=\"1970-01-01T00:00:00Z\"\nframes=0\n") +
                  slot(1,
                       "slot=1\nnumber=2\ndeleted=true\nname=\"old\"\ntype=\"Mbuz\"\nstart=25\nsectors=7\n"
                       "length=3584\nflags=1\ncreated=0\ncreated_utc=\"1970-01-01T00:00:00Z\"\n"
                       "movie.frames=0\nmovie.fps=0\nmovie.width=0\nmovie.height=0\nmovie.audio_rate=0\n"
                       "movie.audio_bytes=0\nmovie.stereo=false\nmovie.audio_bits=8\n") +
                  slot(2,
                       "slot=2\nnumber=3\ndeleted=false\nname=\"intro\"\ntype=\"Mbuz\"\nstart=32\nsectors=600\n"
                       "length=307200\nflags=0\ncreated=1000000000\ncreated_utc=\"2001-09-09T01:46:40Z\"\n"
                       "movie.frames=250\nmovie.fps=25\nmovie.width=320\nmovie.height=240\n"
                       "movie.audio_rate=44100\nmovie.audio_bytes=40000\nmovie.stereo=true\n"
                       "movie.audio_bits=16\n") +
                  slot(3,
                       "slot=3\nnumber=4\ndeleted=false\nname=\"ab\"\ntype=\"ab\"\nstart=632\nsectors=1\n"
                       "length=512\nflags=0\ncreated=0\ncreated_utc=\"1970-01-01T00:00:00Z\"\nframes=0\n") +
                  slot(4,
                       "slot=4\nnumber=5\ndeleted=false\nname=\"quiet\"\ntype=\"Mbuz\"\nstart=633\nsectors=50\n"
                       "length=25600\nflags=0\ncreated=0\ncreated_utc=\"1970-01-01T00:00:00Z\"\n"
                       "movie.frames=3\nmovie.fps=1\nmovie.width=64\nmovie.height=48\nmovie.audio_rate=0\n"
                       "movie.audio_bytes=0\nmovie.stereo=false\nmovie.audio_bits=8\n"));
    // One slot to a line, after the head's two lines: a reader can take them as they come.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + 5 + 1);

    // An empty table is an empty array; the time zone changes nothing.
    write_volume(image, {.max_objects = 3, .max_sectors = 3, .first_avail = 2}, {});
    const RunResult empty = run("volshow", {"-i", image, "--json"}, {.env = {{"TZ", "Asia/Tokyo"}}});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "{\"volume\":\"" + image +
                             "\",\"medium\":\"image\",\"floppy\":false,\"counters\":{\"MaxObjects\":3,\"CurObjects\":0,"
                             "\"MaxSectors\":3,\"FirstAvail\":2,\"Sys16Sectr\":0,\"Sys32Sectr\":0,"
                             "\"FirstDataSector\":1},\n\"slots\":[\n]}\n");
}

// Names are any bytes: quotes, backslashes and control bytes are escaped,
// well-formed UTF-8 is kept, and every other byte is \u00XX, with the exact
// bytes in "name_hex" (and "type_hex") beside a string that was not UTF-8.
TEST_F(Volshow, JsonEscapesAnyNameToValidJson) {
    struct Odd {
        std::string stored;
        std::string name;  // as json.dumps writes what a parser read
        std::string hex;   // "" when the bytes are UTF-8
    };
    const Odd odd[] = {
        {"q\"b", "\"q\\\"b\"", ""},
        {"back\\slash", "\"back\\\\slash\"", ""},
        {"ctl\x01\x1f\x7f\t\n\r\b\f", "\"ctl\\u0001\\u001f\\u007f\\t\\n\\r\\b\\f\"", ""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\\u00e9 \\ud83d\\ude00\"", ""},
        {"\xff\xfe bad", "\"\\u00ff\\u00fe bad\"", "fffe20626164"},
        {"sur\xed\xa0\x80", "\"sur\\u00ed\\u00a0\\u0080\"", "737572eda080"},
        {"over\xc0\xaf", "\"over\\u00c0\\u00af\"", "6f766572c0af"},
        {"big\xf4\x90\x80\x80", "\"big\\u00f4\\u0090\\u0080\\u0080\"", "626967f4908080"},
        {"cut\xe2\x82", "\"cut\\u00e2\\u0082\"", "637574e282"},
        {"</script>", "\"</script>\"", ""},
        {"c1\xc2\x9b[2J\xc2\xa0", "\"c1\\u009b[2J\\u00a0\"", ""},
    };
    std::vector<EntryPlan> entries;
    for (std::size_t i = 0; i < std::size(odd); ++i) {
        entries.push_back({.name = odd[i].stored, .sectors = 1, .start = static_cast<std::uint32_t>(5 + i)});
    }
    // After them: a 63-byte name with a type that is not UTF-8, and times
    // before 1970 and at both ends of the field's range.
    const auto n = static_cast<std::uint32_t>(std::size(odd));
    entries.push_back({.name = std::string(63, 'x'), .type = "\xff\x01", .sectors = 1, .start = 5 + n, .created = -1});
    entries.push_back({.name = "first", .sectors = 0, .start = 6 + n, .created = INT32_MIN});
    entries.push_back({.name = "last", .sectors = 0, .start = 6 + n, .created = INT32_MAX});
    write_volume(image, {.max_objects = 16, .max_sectors = 64, .first_avail = 6 + n}, entries);
    const RunResult r = run("volshow", {"--json", "-i", image});
    EXPECT_EQ(r.status, 0) << r.err;
    // As written: a C1 control escaped, other UTF-8 kept as it is.
    EXPECT_NE(r.out.find("\"name\":\"c1\\u009b[2J\xc2\xa0\""), std::string::npos) << r.out;
    FLATTEN_OR_SKIP(flat, r.out);
    for (std::size_t i = 0; i < std::size(odd); ++i) {
        const std::string at = "slots." + std::to_string(i) + ".";
        SCOPED_TRACE(at);
        EXPECT_EQ(flat.values.at(at + "name"), odd[i].name);
        if (odd[i].hex.empty()) {
            EXPECT_EQ(flat.values.count(at + "name_hex"), 0u);
        } else {
            EXPECT_EQ(flat.values.at(at + "name_hex"), "\"" + odd[i].hex + "\"");
        }
        EXPECT_EQ(flat.values.at(at + "type"), "\"DATA\"");
    }
    const auto slot = [&](std::uint32_t k, const char* field) {
        return flat.values.at("slots." + std::to_string(n + k) + "." + field);
    };
    EXPECT_EQ(slot(0, "name"), "\"" + std::string(63, 'x') + "\"");
    EXPECT_EQ(slot(0, "type"), "\"\\u00ff\\u0001\"");
    EXPECT_EQ(slot(0, "type_hex"), "\"ff01\"");
    EXPECT_EQ(slot(0, "created_utc"), "\"1969-12-31T23:59:59Z\"");
    EXPECT_EQ(slot(1, "created"), "-2147483648");
    EXPECT_EQ(slot(1, "created_utc"), "\"1901-12-13T20:45:52Z\"");
    EXPECT_EQ(slot(2, "created_utc"), "\"2038-01-19T03:14:07Z\"");
    EXPECT_EQ(slot(2, "length"), "0");

    // A name that fills its 64 bytes without a terminator: those 64 bytes.
    Sector table = read_sector(image, 1);
    std::fill_n(table.begin() + 21, 64 + 3, 'N');
    write_sector(image, 1, table);
    const RunResult full = run("volshow", {"--json", "-i", image});
    FLATTEN_OR_SKIP(flat_full, full.out);
    EXPECT_EQ(flat_full.values.at("slots.0.name"), "\"" + std::string(64, 'N') + "\"");
}

// A floppy made by the floppy tools: marked, and its lengths by its own rule
// (the bytes of the last sector, 0 included).
TEST_F(Volshow, JsonOfAFloppyImage) {
    write_floppy(image, FloppyPlan{.first_avail = 60},
                 {{.name = "README.TXT", .type = "SYS.", .sectors = 2, .start = 40, .frames = 0},
                  {.name = "DATA.BIN", .type = "SYS.", .sectors = 3, .start = 42, .flags = 1, .frames = 17}});
    const RunResult r = run("volshow", {"--json", "-i", image});
    EXPECT_EQ(r.status, 0) << r.err;
    FLATTEN_OR_SKIP(flat, r.out);
    EXPECT_EQ(flat.values.at("floppy"), "true");
    EXPECT_EQ(flat.values.at("counters.MaxObjects"), "128");
    EXPECT_EQ(flat.values.at("counters.MaxSectors"), "2880");
    EXPECT_EQ(flat.values.at("counters.Sys16Sectr"), "1");
    EXPECT_EQ(flat.values.at("counters.FirstDataSector"), "4");
    EXPECT_EQ(flat.values.at("slots.length"), "2");
    EXPECT_EQ(flat.values.at("slots.0.length"), "512");
    EXPECT_EQ(flat.values.at("slots.1.deleted"), "true");
    EXPECT_EQ(flat.values.at("slots.1.length"), "1041");
}

// Failures are those of the listing: nothing on standard output but what
// was written, and the same lines and status.
TEST_F(Volshow, JsonFailuresAreTheListingsFailures) {
    SuperblockPlan sb;
    sb.version = {'0', '0', '2', '.', '0', '0', '1', 0};
    write_volume(image, sb, {});
    const RunResult refused = run("volshow", {"--json", "-i", image});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "y8fs_open: version wrong on " + image + " (002.001)\nvolshow: error opening y8fs image <" +
                               image + ">\n");
    write_volume(image, {.max_objects = 8, .max_sectors = 64, .first_avail = 6}, {{.name = "a", .start = 5}});
    const RunResult full = run_shell("'" + program_path("volshow") + "' --json -i '" + image + "' >/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, program_path("volshow") + ": could not write standard output (No space left on device)\n");
    const RunResult usage = run("volshow", {"--json"}, {.argv0 = "./vs"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err,
              "Usage: ./vs [--json] [-p] <y8fs partition>\n       ./vs [--json] -i <image file> [--partition <n> | "
              "--offset <bytes>[,<length>]]\n");
}

// A partition's block device: the listing once, and the checks made of a
// device before it is read.
class VolshowDevice : public LoopDeviceTest {
protected:
    std::string error_lines(const std::string& path) {
        return "y8fs_open: Could not open (" + path + ") for reading\nvolshow: error opening y8fs partition <" + path +
               ">\n";
    }
    // A block device node at `path` for the loop device.
    void make_node(const std::string& path, mode_t mode) {
        struct stat st {};
        ASSERT_EQ(::stat(device.c_str(), &st), 0);
        ASSERT_EQ(::mknod(path.c_str(), S_IFBLK | mode, st.st_rdev), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
};

// The positional form: the partition's path first, and what follows it ignored.
TEST_F(VolshowDevice, ListsAPartition) {
    const std::string listing = write_mixed_volume(device);
    const RunResult r = run("volshow", {device, "ignored"}, utc);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Partition <" + device + ">\n" + listing);
}

// -p names the partition as for the other tools, and lists it the same.
TEST_F(VolshowDevice, TakesThePartitionWithDashP) {
    const std::string listing = write_mixed_volume(device);
    const RunResult r = run("volshow", {"-p", device}, utc);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Partition <" + device + ">\n" + listing);
    EXPECT_EQ(run("volshow", {"-p"}).err,
              "Usage: volshow [--json] [-p] <y8fs partition>\n       volshow [--json] -i <image file> [--partition <n> "
              "| --offset <bytes>[,<length>]]\n");
}

// The device checks, in their order: each case passes the checks before it.
TEST_F(VolshowDevice, DeviceChecksInOrder) {
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const std::string missing = dir.path + "/missing";
    const std::string file = dir.path + "/plain";
    const std::string outside = dir.path + "/node";
    const std::string outside_closed = dir.path + "/closed-node";
    const std::string unlisted = "/dev/y8test-" + std::to_string(::getpid());
    ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    make_node(outside, 0666);
    make_node(outside_closed, 0600);
    struct stat st {};
    ASSERT_EQ(::stat(device.c_str(), &st), 0);
    const ScopedNode unlisted_node(unlisted, 0644, st.st_rdev);
    ASSERT_TRUE(unlisted_node.made) << unlisted;
    struct Case {
        std::string path;
        int uid;
        std::string first_line;
    };
    const int nobody = 65534;
    const Case cases[] = {
        {missing, -1, missing + ": No such file or directory\n"},
        {file, nobody, "y8fs_open: Not a block device (" + file + ")\n"},
        {outside_closed, nobody, "y8fs_open: Can't access " + outside_closed + "\n"},
        {outside, -1, "y8fs_open: " + outside + " must be in the /dev/ directory!\n"},
        {unlisted, nobody, "y8fs_open: Not a disk partition! " + unlisted + "\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = run("volshow", {c.path}, {.uid = c.uid});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        // A regular file is most likely an image file.
        const std::string hint = c.path == file
                                     ? "volshow: <" + file +
                                           "> is a regular file, not a partition: for an image file use -i " + file +
                                           "\n"
                                     : "";
        EXPECT_EQ(r.err, c.first_line + error_lines(c.path) + hint);
    }
}

// The floppy drives are whole disks: /dev/fd0 needs no partition-list row,
// any other name does.
TEST_F(VolshowDevice, FloppyDrivesNeedNoPartitionRow) {
    struct stat st {};
    ASSERT_EQ(::stat(device.c_str(), &st), 0);
    // The node names are fixed: a machine with a floppy drive of its own
    // already has them; other tests that make them wait for their turn.
    const FixedNodeLock turn;
    const ScopedNode fd0_node("/dev/fd0", 0600, st.st_rdev);
    if (!fd0_node.made) GTEST_SKIP() << "/dev/fd0 exists already";
    const ScopedNode fd0u1440_node("/dev/fd0u1440", 0600, st.st_rdev);
    if (!fd0u1440_node.made) GTEST_SKIP() << "/dev/fd0u1440 exists already";
    write_volume(device, SuperblockPlan{}, {});
    const RunResult fd0 = run("volshow", {"/dev/fd0"});
    const RunResult other = run("volshow", {"/dev/fd0u1440"});
    EXPECT_EQ(fd0.status, 0) << fd0.err;
    EXPECT_EQ(fd0.out.rfind("Partition </dev/fd0>\n", 0), 0u);
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, "y8fs_open: Not a disk partition! /dev/fd0u1440\n" + error_lines("/dev/fd0u1440"));
}

// Another process holds the lock: shared lets the listing run, exclusive
// makes it fail at once.
TEST_F(VolshowDevice, LockHeldByAnotherProcess) {
    write_volume(device, SuperblockPlan{}, {});
    const int fd = ::open(device.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    const RunResult shared = run("volshow", {device});
    EXPECT_EQ(shared.status, 0) << shared.err;

    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const RunResult exclusive = run("volshow", {device}, {.timeout_seconds = 10});
    EXPECT_EQ(exclusive.status, 1);
    EXPECT_EQ(exclusive.out, "");
    EXPECT_EQ(exclusive.err, "y8fs_open: " + device + " is locked!\n" + held_by() + "" + error_lines(device));
    ::close(fd);
}

}  // namespace
