// Damaged object files, one row each: what volstore says and does with the
// file on a volume in an image file, from the file and through a pipe, and
// what y8fs_check_file says of it. A refused file changes nothing; a stored
// one only the run volstore chose, the entry's table sector and the
// counters. Every sector of the medium is compared before and after.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "medium.h"
#include "process.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

constexpr std::uint32_t medium_sectors = 4096;  // a 2 MiB medium
constexpr std::uint32_t append_point = 9;       // after the entry "taken" at 5

struct Row {
    const char* name;
    std::string bytes;
    std::vector<std::string> extra;  // further volstore arguments
    std::string store_err;           // "{in}" is the input path, "{dev}" the medium
    int store_status;
    std::optional<std::string> check_name;  // y8fs_check_file passes with this name,
    std::string check_err;                  // or refuses it with this line ("%s": the path)
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

std::string substitute(std::string text, const std::string& key, const std::string& value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

// A two-sector object file named "clip", and variants of its bytes.
const std::string data = sample_bytes(2 * f::sector_size, 9);
const std::string whole = object_file(make_record({.name = "clip", .sectors = 2}), data);

std::string with_header(const EntryPlan& entry, const std::string& content = data) {
    return object_file(make_record(entry), content);
}
std::string with_signature(std::array<std::uint8_t, 8> signature) {
    return object_file(make_record({.name = "clip", .sectors = 2}), data, f::version, signature);
}
std::string with_version(std::array<std::uint8_t, 8> version) {
    return object_file(make_record({.name = "clip", .sectors = 2}), data, version);
}
// The header's bytes from 21 on, over `length` bytes, all non-zero.
std::string unterminated(std::size_t length) {
    std::string bytes = whole;
    bytes.replace(f::objfile_header_offset + f::rec::name_offset, length, std::string(length, 'u'));
    return bytes;
}

const std::string wrong_signature = "volstore: input file has wrong signature!\n";
const std::string check_signature = "y8fs_check_file: file <%s> has wrong signature!\n";
const std::string no_header = "volstore: could not read mhead structure!\n";
const std::string check_header = "y8fs_check_file: could not read mhead structure!\n";
const std::string saving = "Saving <{in}> as <clip>.\n";
const std::string stored = "Updating mhead structure.\nDone!\n";
std::string too_short(int sector) {
    return saving + "volstore: input file too short! (reading sector #" + std::to_string(sector) + ")\n";
}
std::string wrong_version(const std::string& text) {
    return "volstore: input file has wrong version! (" + text + ")\n";
}
std::string check_version(const std::string& text) {
    return "y8fs_check_file: file <%s> has wrong version! (" + text + ")\n";
}

const Row rows[] = {
    // Short at every boundary: inside and at the end of the signature, the
    // version, the header and each data sector.
    {"Empty", "", {}, wrong_signature, 1, {}, check_signature},
    {"InsideTheSignature", whole.substr(0, 7), {}, wrong_signature, 1, {}, check_signature},
    {"SignatureOnly", whole.substr(0, 8), {}, wrong_version(""), 1, {}, check_version("")},
    {"InsideTheVersion", whole.substr(0, 12), {}, wrong_version("001."), 1, {}, check_version("001.")},
    {"VersionShortOfItsZero", whole.substr(0, 15), {}, wrong_version("001.001"), 1, {}, check_version("001.001")},
    {"VersionOnly", whole.substr(0, 16), {}, no_header, 1, {}, check_header},
    {"InsideTheHeader", whole.substr(0, 100), {}, no_header, 1, {}, check_header},
    {"HeaderShortByOneByte", whole.substr(0, 143), {}, no_header, 1, {}, check_header},
    {"HeaderOnly", whole.substr(0, 144), {}, too_short(1), 1, "clip", ""},
    {"InsideTheFirstSector", whole.substr(0, 144 + 511), {}, too_short(1), 1, "clip", ""},
    {"FirstSectorOnly", whole.substr(0, 144 + 512), {}, too_short(2), 1, "clip", ""},
    {"LastSectorShortByOneByte", whole.substr(0, whole.size() - 1), {}, too_short(2), 1, "clip", ""},
    {"Whole", whole, {}, saving + stored, 0, "clip", ""},
    // Signature and version.
    {"OtherSignature",
     with_signature({'+', 'Y', '8', '_', 'F', 'S', '-', 0}),
     {},
     wrong_signature,
     1,
     {},
     check_signature},
    {"SignatureWithoutItsZero",
     with_signature({'+', 'Y', '8', '_', 'F', 'S', '+', '+'}),
     {},
     wrong_signature,
     1,
     {},
     check_signature},
    {"SignatureInSmallLetters",
     with_signature({'+', 'y', '8', '_', 'f', 's', '+', 0}),
     {},
     wrong_signature,
     1,
     {},
     check_signature},
    {"OtherVersion",
     with_version({'0', '0', '1', '.', '0', '0', '2', 0}),
     {},
     wrong_version("001.002"),
     1,
     {},
     check_version("001.002")},
    {"VersionWithoutItsZero",
     with_version({'0', '0', '1', '.', '0', '0', '1', '1'}),
     {},
     wrong_version("001.001"),
     1,
     {},
     check_version("001.001")},
    {"BlankVersion", with_version({}), {}, wrong_version(""), 1, {}, check_version("")},
    // The name must end inside its 64-byte field, for volstore and the
    // check alike; a new name from -n replaces it unread.
    {"NameFillsItsField",
     unterminated(64),
     {},
     "volstore: input file has no valid name!\n",
     1,
     {},
     "y8fs_check_file: file <%s> has no valid name!\n"},
    {"NameFillsItsFieldRenamed",
     unterminated(64),
     {"-n", "clip"},
     saving + stored,
     0,
     {},
     "y8fs_check_file: file <%s> has no valid name!\n"},
    {"NameEndsWithItsField",
     unterminated(63),
     {},
     "Saving <{in}> as <" + std::string(63, 'u') + ">.\n" + stored,
     0,
     std::string(63, 'u'),
     ""},
    {"NoZeroInTheRestOfTheHeader",
     unterminated(107),
     {},
     "volstore: input file has no valid name!\n",
     1,
     {},
     "y8fs_check_file: file <%s> has no valid name!\n"},
    // The sector count: none (an entry of no sectors at the append point);
    // more than the data area (sectors 5 to 4095) holds, up to more than any
    // volume holds; the whole data area, more than is free. Nothing written.
    {"NoSectors", with_header({.name = "clip", .sectors = 0}, ""), {}, saving + stored, 0, "clip", ""},
    {"AllSectors",
     with_header({.name = "clip", .sectors = 0xFFFFFFFFu}),
     {},
     "volstore: object too large for <{dev}>! (4294967295 sectors, the data area holds 4091)\n",
     1,
     "clip",
     ""},
    {"OneSectorMoreThanTheDataArea",
     with_header({.name = "clip", .sectors = 4092}, sample_bytes(4092 * 512, 3)),
     {},
     "volstore: object too large for <{dev}>! (4092 sectors, the data area holds 4091)\n",
     1,
     "clip",
     ""},
    {"TheWholeDataArea",
     with_header({.name = "clip", .sectors = 4091}, sample_bytes(4091 * 512, 3)),
     {},
     "y8fs_findspace; sorry... no more space on disk! (4096/9/4091)\nvolstore: No space on <{dev}>!\n",
     1,
     "clip",
     ""},
    // A file short by more than one transfer of the copy (1 MiB): refused
    // before its first sectors reach the volume.
    {"ShortByMoreThanATransfer",
     with_header({.name = "clip", .sectors = 3000}, sample_bytes(2100 * 512, 3)),
     {},
     too_short(2101),
     1,
     "clip",
     ""},
};

class ObjectFileBadInput : public MediumTest, public testing::WithParamInterface<Row> {
protected:
    std::uint64_t image_size() const override { return std::uint64_t{medium_sectors} * f::sector_size; }

    // volstore on the row's bytes, from a file or through a pipe ("-"). A
    // pipe shows a shortfall only while copying: the sectors copied until
    // then may change too.
    void store(bool through_a_pipe) {
        const Row& row = GetParam();
        // Every byte of the medium non-zero, so that any write shows.
        const std::string fill = sample_bytes(image_size(), 5);
        write_bytes(medium.path, 0, std::vector<std::uint8_t>(fill.begin(), fill.end()));
        write_volume(medium.path, {.max_objects = 16, .max_sectors = medium_sectors, .first_avail = append_point},
                     {{.name = "taken", .sectors = 4, .start = 5}});
        const std::vector<std::uint8_t> before = read_bytes(medium.path, 0, image_size());
        const std::string in = through_a_pipe ? "-" : dir.path + "/object.y8";
        if (!through_a_pipe) write_file(in, row.bytes);

        std::vector<std::string> args = medium.with({"-f", in});
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        const RunResult r = run("volstore", args, {.input = through_a_pipe ? row.bytes : ""});
        EXPECT_EQ(r.err, substitute(substitute(row.store_err, "{in}", in), "{dev}", medium.path));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, row.store_status);

        // What may change once the entry is stored: the run volstore chose,
        // from the append point as long as the header says, its table sector
        // and the counters.
        std::uint32_t sectors = 0;
        if (row.bytes.size() >= f::objfile_data_offset) {
            const auto* header = reinterpret_cast<const std::uint8_t*>(row.bytes.data()) + f::objfile_header_offset;
            sectors = f::get(std::span(header, f::mhead_size), f::rec::sectors);
        }
        const bool run_may_change = row.store_status == 0 || through_a_pipe;
        const std::vector<std::uint8_t> after = read_bytes(medium.path, 0, image_size());
        for (std::uint64_t s = 0; s < medium_sectors; ++s) {
            const bool changed = !std::equal(before.begin() + static_cast<std::ptrdiff_t>(s * 512),
                                             before.begin() + static_cast<std::ptrdiff_t>((s + 1) * 512),
                                             after.begin() + static_cast<std::ptrdiff_t>(s * 512));
            const bool in_run = run_may_change && s >= append_point && s - append_point < sectors;
            const bool in_table = row.store_status == 0 && (s == 0 || s == 1);
            EXPECT_TRUE(!changed || in_run || in_table) << "sector " << s << " changed";
        }
        if (row.store_status != 0) return;
        const VolumeState state = read_state(medium.path);
        ASSERT_EQ(state.table.size(), 2u);
        EXPECT_EQ(f::get(state.table[1], f::rec::start), append_point);
        EXPECT_EQ(f::get(state.counters, f::counter::FirstAvail), append_point + sectors);
        EXPECT_EQ(y8fs_check(state.counters, state.table, stderr), 0u);
    }
};

TEST_P(ObjectFileBadInput, Volstore) { store(false); }

TEST_P(ObjectFileBadInput, VolstoreThroughAPipe) { store(true); }

// In-process, with the record and descriptor out-arguments: a file that
// passes is handed over at its first data block, a refused one is closed.
TEST_P(ObjectFileBadInput, CheckFile) {
    const Row& row = GetParam();
    const std::string path = dir.path + "/object.y8";
    write_file(path, row.bytes);
    const int free_before = ::dup(0);
    ::close(free_before);

    std::int32_t created = 1;
    mhead record{};
    int fd = -1;
    testing::internal::CaptureStderr();
    const char* name = y8fs_check_file(path.c_str(), &created, &record, &fd);
    const std::string err = testing::internal::GetCapturedStderr();
    if (row.check_name) {
        ASSERT_NE(name, nullptr) << err;
        EXPECT_EQ(std::string(name), *row.check_name);
        EXPECT_EQ(err, "");
        EXPECT_EQ(created, 0);
        const auto* header = reinterpret_cast<const std::uint8_t*>(row.bytes.data()) + f::objfile_header_offset;
        EXPECT_TRUE(std::equal(record.begin(), record.end(), header));
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(f::objfile_data_offset));
        ::close(fd);
    } else {
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(err, substitute(row.check_err, "%s", path));
    }
    const int free_after = ::dup(0);
    ::close(free_after);
    EXPECT_EQ(free_after, free_before) << "a descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(, ObjectFileBadInput, testing::ValuesIn(rows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
