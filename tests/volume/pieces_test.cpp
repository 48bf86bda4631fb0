// The writers' routines in pieces against those of a handle with its table:
// on the same volume they choose the same and write the same bytes. Each
// volume is a memory file: sector 0's counters, then the table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "check_engine.h"
#include "loop_device.h"
#include "medium_system.h"
#include "y8fs.h"
#include "y8fs_medium.h"

namespace f = y8fs;

namespace {

constexpr std::uint32_t first_data = 1;

struct MemVolume {
    y8fs_memory memory;
    [[nodiscard]] y8fs_medium medium() { return y8fs_medium_of_memory(memory); }
};

// A medium of `sectors` sectors holding `counters` and the records of `table`.
void make_medium(MemVolume& medium, const y8fs_counters& counters, const std::vector<mhead>& table,
                 std::uint64_t sectors) {
    std::vector<std::uint8_t>& bytes = medium.memory.bytes;
    bytes.assign(static_cast<std::size_t>(sectors * f::sector_size), 0);
    std::memcpy(bytes.data() + f::counters_offset, counters.data(), counters.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::memcpy(bytes.data() + f::sector_size * first_data + i * f::slot_size, table[i].data(), f::mhead_size);
    }
}

std::vector<std::uint8_t> contents(const MemVolume& medium) { return medium.memory.bytes; }

mhead record(std::uint32_t start, std::uint32_t sectors, bool deleted, const std::string& name) {
    mhead r{};
    f::put(r, f::rec::start, start);
    f::put(r, f::rec::sectors, sectors);
    f::put(r, f::rec::flags, static_cast<std::uint8_t>(deleted ? 1 : 0));
    std::memcpy(r.data() + f::rec::name_offset, name.data(), name.size());
    return r;
}

y8fs_counters counters_of(std::uint32_t max_objects, std::uint32_t cur_objects, std::uint32_t max_sectors,
                          std::uint32_t first_avail) {
    y8fs_counters c{};
    f::put(c, f::counter::MaxObjects, max_objects);
    f::put(c, f::counter::CurObjects, cur_objects);
    f::put(c, f::counter::MaxSectors, max_sectors);
    f::put(c, f::counter::FirstAvail, first_avail);
    f::put(c, f::counter::FirstDataSector, first_data);
    return c;
}

// A partition volume's table as the writers keep it: runs in slot order
// from the end of the table, some deleted and widened to their successor,
// some with free sectors before them (kept by a replacement in place).
std::vector<mhead> sound_table(std::mt19937& random, std::uint32_t count, std::uint32_t max_objects,
                               std::uint32_t& first_avail) {
    const auto pick = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    std::vector<mhead> table;
    std::uint32_t at = static_cast<std::uint32_t>(f::table_end(first_data, max_objects));
    for (std::uint32_t i = 0; i < count; ++i) {
        if (pick(0, 4) == 0) at += pick(1, 3);
        const std::uint32_t sectors = pick(0, 9);
        table.push_back(record(at, sectors, pick(0, 2) == 0, "n" + std::to_string(i)));
        at += sectors;
    }
    first_avail = at;
    // A deleted entry reaches its successor's start.
    for (std::size_t i = 0; i + 1 < table.size(); ++i) {
        if ((f::get(table[i], f::rec::flags) & 1) != 0) {
            f::put(table[i], f::rec::sectors, f::get(table[i + 1], f::rec::start) - f::get(table[i], f::rec::start));
        }
    }
    return table;
}

// Small tables, sound and damaged (as the search of a handle with its table
// is tried on): the pass and y8fs_findspace_after choose what
// y8fs_findspace chooses, with its messages.
TEST(PiecesSearch, ChoosesWhatTheWholeTableSearchChooses) {
    std::mt19937 random(24);
    const auto pick = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    const std::uint32_t requests[] = {0, 1, 2, 3, 5, 8, 0xFFFFFFFFu};
    for (int round = 0; round < 3000; ++round) {
        const std::uint32_t max_objects = pick(1, 10);
        std::vector<mhead> table;
        std::uint32_t first_avail = 0;
        if (round % 2 == 0) {
            table = sound_table(random, pick(0, max_objects), max_objects, first_avail);
        } else {
            table.resize(pick(0, 12));
            for (mhead& r : table) r = record(pick(0, 90), pick(0, 25), pick(0, 1) == 1, "x");
            first_avail = pick(0, 100);
        }
        const y8fs_counters counters = counters_of(max_objects, static_cast<std::uint32_t>(table.size()), pick(20, 120),
                                                   first_avail);
        MemVolume medium;
        make_medium(medium, counters, table, 200);
        y8fs_volume whole{medium.medium(), counters, table.empty() ? nullptr : table.data(), false};
        y8fs_volume bare{medium.medium(), counters, nullptr, false};
        for (const std::uint32_t request : requests) {
            std::uint32_t expected_start = 0xDEADBEEF;
            std::uint32_t start = 0xDEADBEEF;
            testing::internal::CaptureStderr();
            const int expected = y8fs_findspace(&whole, request, &expected_start);
            const std::string expected_message = testing::internal::GetCapturedStderr();
            y8fs_table_pass pass;
            pass.find_space = true;
            pass.sectors = request;
            testing::internal::CaptureStderr();
            ASSERT_EQ(y8fs_pass_table(bare, "mem", pass), 0);
            ASSERT_EQ(y8fs_findspace_after(&bare, "mem", pass, &start), expected) << "round " << round;
            ASSERT_EQ(testing::internal::GetCapturedStderr(), expected_message) << "round " << round;
            ASSERT_EQ(start, expected_start) << "round " << round << ", " << request;
        }
    }
}

// Tables of more than one piece (8,192 slots): each delete by name and each
// new or reused entry writes the bytes of the handle with its table, the
// neighbours of an entry at a piece's edge included; the pass's check finds
// what y8fs_table_problems finds.
TEST(PiecesWrites, DeleteAndRecordWriteWhatTheWholeTableRoutinesWrite) {
    std::mt19937 random(8);
    constexpr std::uint32_t max_objects = 8200;
    std::uint32_t first_avail = 0;
    const std::vector<mhead> table = sound_table(random, max_objects - 2, max_objects, first_avail);
    const auto count = static_cast<std::uint32_t>(table.size());
    const y8fs_counters counters = counters_of(max_objects, count, first_avail + 100, first_avail);
    const std::uint64_t sectors = first_avail + 100;
    for (const std::uint32_t slot : {0u, 1u, 8191u, 8192u, 5000u, count - 1}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const std::string name = "n" + std::to_string(slot);
        mhead live = table[slot];
        f::put(live, f::rec::flags, std::uint8_t{0});  // so that there is one to delete
        std::vector<mhead> mine = table;
        mine[slot] = live;
        MemVolume a;
        MemVolume b;
        make_medium(a, counters, mine, sectors);
        make_medium(b, counters, mine, sectors);
        y8fs_volume whole{a.medium(), counters, mine.data(), false};
        const std::vector<y8fs_problem> expected = y8fs_table_problems(whole);
        ASSERT_EQ(y8fs_erase_slot(&whole, static_cast<int>(slot)), 0);
        y8fs_volume bare{b.medium(), counters, nullptr, false};
        std::vector<y8fs_problem> problems;
        y8fs_table_pass pass;
        pass.name = name.c_str();
        pass.problems = &problems;
        ASSERT_EQ(y8fs_pass_table(bare, "mem", pass), 0);
        EXPECT_EQ(pass.found, static_cast<int>(slot));
        ASSERT_EQ(problems.size(), expected.size());
        for (std::size_t i = 0; i < problems.size(); ++i) {
            EXPECT_EQ(y8fs_problem_line(problems[i]), y8fs_problem_line(expected[i]));
        }
        ASSERT_EQ(y8fs_erase_found(&bare, pass), 0);
        EXPECT_EQ(bare.counters, whole.counters);
        EXPECT_EQ(contents(b), contents(a));

        // Then a store of 3 sectors into what the search finds.
        std::uint32_t start_a = 0;
        std::uint32_t start_b = 0;
        const int index = y8fs_findspace(&whole, 3, &start_a);
        ASSERT_GE(index, 0);
        y8fs_table_pass search;
        search.find_space = true;
        search.sectors = 3;
        ASSERT_EQ(y8fs_pass_table(bare, "mem", search), 0);
        ASSERT_EQ(y8fs_findspace_after(&bare, "mem", search, &start_b), index);
        EXPECT_EQ(start_b, start_a);
        const mhead stored = record(start_a, 3, false, "new");
        // A copy of the table with room for an appended record.
        std::vector<mhead> grown(whole.table, whole.table + f::get(whole.counters, f::counter::CurObjects));
        auto* held = static_cast<mhead*>(safalloc((grown.size() + 1) * sizeof(mhead)));
        std::copy(grown.begin(), grown.end(), held);
        whole.table = held;
        ASSERT_EQ(y8fs_update_mhead(&whole, stored, index), 0);
        ASSERT_EQ(y8fs_record_entry(&bare, stored, index), 0);
        std::free(whole.table);
        EXPECT_EQ(bare.counters, whole.counters);
        EXPECT_EQ(contents(b), contents(a));
    }
}

// The check in pieces finds what the whole check and the data check find,
// in their order: a frame index beyond its run and unreadable data after
// the table's problems, a table of more than one piece, and a table that
// would end beyond the medium checked as no records.
TEST(PiecesCheck, FindsWhatTheWholeCheckFinds) {
    std::mt19937 random(3);
    for (const std::uint32_t count : {5u, 9000u}) {
        std::uint32_t first_avail = 0;
        std::vector<mhead> table = sound_table(random, count, count, first_avail);
        // Damage: two live entries of one name, a movie whose frame index
        // points beyond its run, and a last run beyond the medium.
        f::put(table[1], f::rec::flags, std::uint8_t{0});
        f::put(table[3], f::rec::flags, std::uint8_t{0});
        std::memcpy(table[3].data() + f::rec::name_offset, "n1\0", 3);
        mhead& movie = table[2];
        f::put(movie, f::rec::flags, std::uint8_t{0});
        f::put(movie, f::rec::sectors, std::uint32_t{2});
        f::put(table[3], f::rec::start, f::get(movie, f::rec::start) + 2);
        std::copy(f::movie_type.begin(), f::movie_type.end(), movie.begin() + f::rec::type_offset);
        f::put(movie, f::rec::frames, std::uint32_t{1});
        f::put(table.back(), f::rec::flags, std::uint8_t{0});
        const y8fs_counters counters = counters_of(count, count, first_avail + 10, first_avail);
        MemVolume medium;
        make_medium(medium, counters, table, first_avail - 1);
        std::uint8_t index[4] = {9, 0, 0, 0};  // frame 0 at sector 9 of a run of 2
        std::memcpy(medium.memory.bytes.data() + std::size_t{f::get(movie, f::rec::start)} * 512, index, 4);
        y8fs_volume whole{medium.medium(), counters, table.data(), false};
        std::vector<y8fs_problem> expected;
        ASSERT_EQ(y8fs_check_volume(whole, expected), 0);
        ASSERT_EQ(y8fs_check_data(whole, expected), 0);
        y8fs_volume bare{medium.medium(), counters, nullptr, false};
        std::vector<y8fs_problem> problems;
        y8fs_table_counts counts;
        ASSERT_EQ(y8fs_check_in_pieces(bare, "mem", true, problems, counts), 0);
        std::string want;
        std::string got;
        for (const y8fs_problem& p : expected) want += y8fs_problem_line(p) + "\n";
        for (const y8fs_problem& p : problems) got += y8fs_problem_line(p) + "\n";
        EXPECT_NE(want.find("frame 0 lies at sector 9"), std::string::npos) << want;
        EXPECT_NE(want.find("cannot be read"), std::string::npos) << want;
        EXPECT_EQ(got, want);
        std::uint64_t live = 0;
        for (const mhead& r : table) live += (f::get(r, f::rec::flags) & 1) == 0 ? 1 : 0;
        EXPECT_EQ(counts.live, live);
        EXPECT_EQ(counts.live + counts.deleted, count);
    }
    // CurObjects whose records would end beyond the medium: no record is read.
    MemVolume medium;
    const y8fs_counters counters = counters_of(4000, 4000, 100, 50);
    make_medium(medium, counters, {}, 100);
    y8fs_volume bare{medium.medium(), counters, nullptr, false};
    std::vector<y8fs_problem> problems;
    y8fs_table_counts counts;
    ASSERT_EQ(y8fs_check_in_pieces(bare, "mem", false, problems, counts), 0);
    EXPECT_EQ(counts.live + counts.deleted, 0u);
}

}  // namespace

namespace {

void set_name(mhead& r, const std::string& name) {
    std::fill_n(r.begin() + f::rec::name_offset, f::rec::name_size, std::uint8_t{0});
    std::memcpy(r.data() + f::rec::name_offset, name.data(), name.size());
}

std::string lines_of(const std::vector<y8fs_problem>& problems) {
    std::string text;
    for (const y8fs_problem& p : problems) text += y8fs_problem_line(p) + "\n";
    return text;
}

// The problems of `table` found three ways: the whole table at once, the
// writers' pass in pieces (which reads the table again where the names
// need it), and pieces of three records with keys kept from the start.
void expect_one_answer(const std::vector<mhead>& table, const y8fs_counters& counters, std::uint64_t sectors,
                       const std::string& names_wanted) {
    MemVolume medium;
    make_medium(medium, counters, table, sectors);
    std::vector<y8fs_problem> whole;
    y8fs_check_table(counters, table, false, sectors, whole);
    y8fs_volume bare{medium.medium(), counters, nullptr, false};
    std::vector<y8fs_problem> passed;
    y8fs_table_pass pass;
    pass.problems = &passed;
    ASSERT_EQ(y8fs_pass_table(bare, "mem", pass), 0);
    std::vector<y8fs_problem> keyed;
    y8fs_table_check check;
    y8fs_check_begin(check, counters, static_cast<std::uint32_t>(table.size()), false, sectors, keyed);
    const std::span<const mhead> all(table);
    for (std::size_t first = 0; first < all.size(); first += 3) {
        y8fs_check_piece(check, all.subspan(first, std::min<std::size_t>(3, all.size() - first)), keyed);
    }
    y8fs_check_end(check, &bare, keyed);
    EXPECT_EQ(lines_of(passed), lines_of(whole));
    EXPECT_EQ(lines_of(keyed), lines_of(whole));
    std::string names;
    for (const y8fs_problem& p : whole) {
        if (std::string(p.what.data()).find("the name is also") != std::string::npos)
            names += y8fs_problem_line(p) + "\n";
    }
    EXPECT_EQ(names, names_wanted);
}

}  // namespace

// Names that come in order need no keys until one comes out of order; the
// names after it are looked up among those in order, or all keyed when
// they are many. Every way finds the same repeated names.
TEST(PiecesNames, InOrderOutOfOrderAndManyAfterAgree) {
    std::mt19937 random(11);
    for (const std::uint32_t count : {7u, 3000u, 9000u}) {
        for (int pattern = 0; pattern < 6; ++pattern) {
            SCOPED_TRACE(std::to_string(count) + " slots, pattern " + std::to_string(pattern));
            std::uint32_t first_avail = 0;
            std::vector<mhead> table = sound_table(random, count, count, first_avail);
            char name[16];
            for (std::uint32_t i = 0; i < count; ++i) {
                std::snprintf(name, sizeof name, "m%07u", i * 2);
                set_name(table[i], name);
            }
            const auto live = [&](std::uint32_t i) -> mhead& {
                f::put(table[i], f::rec::flags, std::uint8_t{0});
                return table[i];
            };
            // Deleted entries are widened to their successor: a live one
            // keeps its own run, which the sound table already gives it.
            std::string wanted;
            const auto twin = [&](std::uint32_t later, std::uint32_t first) {
                set_name(live(later), reinterpret_cast<const char*>(table[first].data() + f::rec::name_offset));
                (void)live(first);
            };
            switch (pattern) {
                case 0:  // all in order
                    break;
                case 1:  // the last repeats an early name; one after it is out of order too
                    twin(count - 1, 1);
                    break;
                case 2:  // next to each other in order
                    twin(count / 2 + 1, count / 2);
                    break;
                case 3:  // a few out of order: one between the kept names, one not there at all
                    twin(count - 3, count / 3);
                    set_name(live(count - 2), "m0000001");
                    twin(count - 1, count - 2);
                    break;
                case 4:  // many out of order from half way: keyed, with repeats of both halves
                    for (std::uint32_t i = count / 2; i < count; ++i) {
                        std::snprintf(name, sizeof name, "m%07u", (i * 7919u) % (count / 4 + 1));
                        set_name(table[i], name);
                    }
                    break;
                case 5:  // out of order from the second slot
                    set_name(live(1), "a");
                    twin(count - 1, 1);
                    break;
            }
            // The wanted lines: each live entry whose name an earlier live one has.
            std::map<std::string, std::uint32_t> first_of;
            for (std::uint32_t i = 0; i < count; ++i) {
                if ((f::get(table[i], f::rec::flags) & 1) != 0) continue;
                const std::string own(reinterpret_cast<const char*>(table[i].data() + f::rec::name_offset));
                const auto [at, fresh] = first_of.emplace(own, i);
                if (!fresh) {
                    wanted += "slot " + std::to_string(i) + " <" + own +
                              ">: the name is also that of the live entry in slot " + std::to_string(at->second) + "\n";
                }
            }
            EXPECT_EQ(wanted.empty(), pattern == 0);
            expect_one_answer(table, counters_of(count, count, first_avail + 10, first_avail), first_avail + 10,
                              wanted);
        }
    }
}

// Two names of one key (the upper half of their hash) are told apart by
// their bytes; each still finds its own repeat.
TEST(PiecesNames, NamesOfOneKeyButNotOneName) {
    for (const bool in_order : {true, false}) {
        std::vector<mhead> table;
        std::uint32_t at = static_cast<std::uint32_t>(f::table_end(first_data, 8));
        const std::vector<std::string> names = in_order ? std::vector<std::string>{"twin-33", "twin-48366",
                                                                                   "twin-48366", "twin-33", "z"}
                                                        : std::vector<std::string>{"z", "twin-48366", "twin-33",
                                                                                   "twin-48366", "twin-33"};
        for (const std::string& name : names) table.push_back(record(at++, 1, false, name));
        const std::string wanted = in_order ? "slot 2 <twin-48366>: the name is also that of the live entry in slot 1\n"
                                              "slot 3 <twin-33>: the name is also that of the live entry in slot 0\n"
                                            : "slot 3 <twin-48366>: the name is also that of the live entry in slot 1\n"
                                              "slot 4 <twin-33>: the name is also that of the live entry in slot 2\n";
        expect_one_answer(table, counters_of(8, static_cast<std::uint32_t>(table.size()), 100, at), 100, wanted);
    }
}

// A pass that looks for a name and for space at once (a store's) finds the
// first live entry of the name, with the records beside it, and the space
// that each search alone finds: names in every piece of a table of
// several, live and deleted, first and repeated.
TEST(PiecesSearch, NameAndSpaceInOnePass) {
    std::mt19937 random(5);
    std::uint32_t first_avail = 0;
    const std::uint32_t count = 3 * y8fs_slots_piece + 17;
    std::vector<mhead> table = sound_table(random, count, count + 1, first_avail);
    const std::uint32_t live_twice = y8fs_slots_piece + 3;
    f::put(table[live_twice], f::rec::flags, std::uint8_t{0});
    f::put(table[count - 2], f::rec::flags, std::uint8_t{0});
    set_name(table[count - 2], "n" + std::to_string(live_twice));
    const y8fs_counters counters = counters_of(count + 1, count, first_avail + 50, first_avail);
    const std::uint32_t at_piece_ends[] = {0, y8fs_slots_piece - 1, y8fs_slots_piece, live_twice, count - 1};
    for (const std::uint32_t slot : at_piece_ends) {
        for (const bool deleted : {false, true}) {
            f::put(table[slot], f::rec::flags, static_cast<std::uint8_t>(deleted ? 1 : 0));
            MemVolume medium;
            make_medium(medium, counters, table, first_avail + 50);
            y8fs_volume whole{medium.medium(), counters, table.data(), false};
            y8fs_volume bare{medium.medium(), counters, nullptr, false};
            const std::string name = "n" + std::to_string(slot);
            SCOPED_TRACE(name + (deleted ? " deleted" : " live"));
            for (const std::uint32_t request : {1u, 4u}) {
                y8fs_table_pass both;
                both.name = name.c_str();
                both.find_space = true;
                both.sectors = request;
                ASSERT_EQ(y8fs_pass_table(bare, "mem", both), 0);
                y8fs_table_pass by_name;
                by_name.name = name.c_str();
                ASSERT_EQ(y8fs_pass_table(bare, "mem", by_name), 0);
                const int expected = y8fs_lookup(&whole, name.c_str(), nullptr);
                EXPECT_EQ(both.found, expected);
                EXPECT_EQ(by_name.found, expected);
                if (expected >= 0) {
                    const auto i = static_cast<std::size_t>(expected);
                    EXPECT_EQ(both.record, table[i]);
                    if (i > 0) {
                        EXPECT_EQ(both.previous, table[i - 1]);
                    }
                    if (i + 1 < table.size()) {
                        EXPECT_EQ(both.next, table[i + 1]);
                    }
                    EXPECT_EQ(both.previous, by_name.previous);
                }
                std::uint32_t expected_start = 0;
                std::uint32_t start = 0;
                testing::internal::CaptureStderr();
                const int expected_slot = y8fs_findspace(&whole, request, &expected_start);
                EXPECT_EQ(y8fs_findspace_after(&bare, "mem", both, &start), expected_slot);
                (void)testing::internal::GetCapturedStderr();
                EXPECT_EQ(start, expected_start);
            }
        }
        f::put(table[slot], f::rec::flags, std::uint8_t{0});
    }
}

namespace {

// What a pass found, as text: its result, messages, problems, findings and search.
std::string pass_outcome(const y8fs_volume& bare, y8fs_table_pass pass, unsigned threads, unsigned* threads_run) {
    std::vector<y8fs_problem> problems;
    std::vector<y8fs_problem> frames;
    std::vector<y8fs_problem> data;
    pass.problems = &problems;
    pass.frame_problems = &frames;
    pass.data_problems = &data;
    pass.threads = threads;
    testing::internal::CaptureStderr();
    const int result = y8fs_pass_table(bare, "mem", pass);
    std::string text = "result " + std::to_string(result) + "\n" + testing::internal::GetCapturedStderr();
    *threads_run = pass.threads_run;
    text += lines_of(problems) + "frames:\n" + lines_of(frames) + "data:\n" + lines_of(data);
    text += "found " + std::to_string(pass.found) + "\n";
    if (pass.found >= 0) {
        text += std::string(pass.record.begin(), pass.record.end()) +
                std::string(pass.previous.begin(), pass.previous.end()) +
                std::string(pass.next.begin(), pass.next.end()) + "\n";
    }
    const y8fs_space_search& s = pass.space;
    text += "space " + std::to_string(s.best) + " " + std::to_string(s.best_start) + " " +
            std::to_string(s.candidates) + " " + std::to_string(s.append_claimed) + " " + std::to_string(s.apart) +
            " " + std::to_string(s.previous_end) + " " + std::to_string(s.next) + "\n";
    text += "counts " + std::to_string(pass.counts.live) + " " + std::to_string(pass.counts.deleted) + " " +
            std::to_string(pass.counts.live_sectors) + "\n";
    return text;
}

// A table of seven pieces read by two, three and four threads side by side
// (parts of whole pieces, so that the damage below lies on the edges
// between them) finds what the pass in one finds: the same problems in the
// same order, the same entry with its neighbours, the same space, whether
// the names come in order or not. Where a part cannot be read, the pass is
// made in one.
TEST(PiecesParts, SideBySideFindWhatOneThreadFinds) {
    constexpr std::uint32_t piece = y8fs_slots_piece;
    constexpr std::uint32_t count = 7 * piece - 5;
    constexpr std::uint32_t max_objects = count + 40;
    std::mt19937 random(19);
    std::uint32_t first_avail = 0;
    std::vector<mhead> sound = sound_table(random, count, max_objects, first_avail);
    const auto name_of = [](std::uint32_t i) {
        std::string digits = std::to_string(i);
        return "n" + std::string(7 - digits.size(), '0') + digits;
    };
    for (std::uint32_t i = 0; i < count; ++i) set_name(sound[i], name_of(i));
    const auto start_of = [](const mhead& r) { return f::get(r, f::rec::start); };
    struct damage {
        const char* what;
        void (*apply)(std::vector<mhead>&);
    };
    // The edges between parts: 4096, 6144, 8192 and 12288.
    const damage cases[] = {
        {"none", [](std::vector<mhead>&) {}},
        {"a run that starts inside the one before, at an edge",
         [](std::vector<mhead>& t) { f::put(t[6144], f::rec::start, f::get(t[6143], f::rec::start)); }},
        {"a deleted run short of the next, last of a part",
         [](std::vector<mhead>& t) {
             f::put(t[4095], f::rec::flags, std::uint8_t{1});
             f::put(t[4095], f::rec::sectors, f::get(t[4096], f::rec::start) - f::get(t[4095], f::rec::start) + 1);
         }},
        {"flags, a name without its end, a bad last sector",
         [](std::vector<mhead>& t) {
             f::put(t[8192], f::rec::flags, std::uint8_t{0x80});
             std::fill_n(t[12288].begin() + f::rec::name_offset + 8, f::rec::name_size - 8, std::uint8_t{'x'});
             f::put(t[12289], f::rec::flags, std::uint8_t{0});
             f::put(t[12289], f::rec::frames, std::uint32_t{600});
         }},
        {"a movie whose frame index lies beyond its run",
         [](std::vector<mhead>& t) {
             mhead& movie = t[9000];
             f::put(movie, f::rec::flags, std::uint8_t{0});
             std::copy(f::movie_type.begin(), f::movie_type.end(), movie.begin() + f::rec::type_offset);
             f::put(movie, f::rec::frames, std::uint32_t{200});
         }},
        {"a whole part of deleted entries",
         [](std::vector<mhead>& t) {
             for (std::uint32_t i = 6144; i < 8192; ++i) f::put(t[i], f::rec::flags, std::uint8_t{1});
         }},
        {"one name on both sides of an edge",
         [](std::vector<mhead>& t) {
             f::put(t[8191], f::rec::flags, std::uint8_t{0});
             f::put(t[8192], f::rec::flags, std::uint8_t{0});
             std::copy_n(t[8191].begin() + f::rec::name_offset, f::rec::name_size,
                         t[8192].begin() + f::rec::name_offset);
         }},
        {"names in no order, some twice",
         [](std::vector<mhead>& t) {
             for (mhead& r : t) {
                 std::reverse(r.begin() + f::rec::name_offset + 1, r.begin() + f::rec::name_offset + 8);
             }
             for (const auto& [a, b] : {std::pair{10u, 13000u}, std::pair{5000u, 5001u}, std::pair{6143u, 6144u}}) {
                 f::put(t[a], f::rec::flags, std::uint8_t{0});
                 f::put(t[b], f::rec::flags, std::uint8_t{0});
                 std::copy_n(t[a].begin() + f::rec::name_offset, f::rec::name_size, t[b].begin() + f::rec::name_offset);
             }
         }},
        {"a few names out of order at the end, two of them twice",
         [](std::vector<mhead>& t) {
             const std::size_t n = t.size();
             for (std::size_t i = n - 4; i < n; ++i) f::put(t[i], f::rec::flags, std::uint8_t{0});
             f::put(t[10], f::rec::flags, std::uint8_t{0});
             set_name(t[n - 4], "bench-small");
             std::copy_n(t[10].begin() + f::rec::name_offset, f::rec::name_size,
                         t[n - 3].begin() + f::rec::name_offset);
             set_name(t[n - 1], "bench-small");
         }},
        {"runs past the medium's end on both sides of edges, the later slot's first on the medium",
         [](std::vector<mhead>& t) {
             for (const std::uint32_t i : {4095u, 4096u, 12288u}) {
                 f::put(t[i], f::rec::flags, std::uint8_t{0});
             }
             const std::uint32_t end = f::get(t.back(), f::rec::start) + f::get(t.back(), f::rec::sectors);
             f::put(t[4095], f::rec::start, end + 70);
             f::put(t[4096], f::rec::start, end + 60);
             f::put(t[12288], f::rec::start, end + 50);
             f::put(t[12288], f::rec::sectors, std::uint32_t{30});
         }},
        {"names out of order inside a part",
         [](std::vector<mhead>& t) {
             for (const std::uint32_t i : {100u, 9000u}) f::put(t[i], f::rec::flags, std::uint8_t{0});
             std::swap_ranges(t[100].begin() + f::rec::name_offset, t[100].begin() + f::rec::name_offset + 16,
                              t[9000].begin() + f::rec::name_offset);
         }},
    };
    for (const damage& d : cases) {
        SCOPED_TRACE(d.what);
        std::vector<mhead> table = sound;
        d.apply(table);
        const y8fs_counters counters = counters_of(max_objects, count, first_avail + 64, first_avail);
        MemVolume medium;
        make_medium(medium, counters, table, first_avail + 64);
        if (std::string(d.what).starts_with("a movie")) {
            std::uint8_t index[4] = {0, 1, 0, 0};  // frame 0 at sector 256, beyond the run
            std::memcpy(medium.memory.bytes.data() + std::size_t{start_of(table[9000])} * 512, index, 4);
        }
        y8fs_volume bare{medium.medium(), counters, nullptr, false};
        // Found at the edges of parts, twice, and not at all; space that a
        // deleted entry in a later part fits best.
        for (const std::string& name : {name_of(6143), name_of(6144), name_of(8191), name_of(count - 1),
                                        std::string("n"), std::string("nothing")}) {
            SCOPED_TRACE(name);
            y8fs_table_pass pass;
            pass.name = name.c_str();
            pass.find_space = true;
            pass.sectors = 2;
            unsigned run = 0;
            const std::string expected = pass_outcome(bare, pass, 1, &run);
            ASSERT_EQ(run, 1u);
            if (std::string(d.what).starts_with("runs past")) {
                EXPECT_NE(expected.find("data:\nslot 4095 <"), std::string::npos) << expected;
            }
            for (const unsigned threads : {2u, 3u, 4u}) {
                EXPECT_EQ(pass_outcome(bare, pass, threads, &run), expected) << threads << " threads";
                EXPECT_EQ(run, threads);
            }
        }
    }
    // A CurObjects beyond the table read: every part but the first fails
    // at once, and the pass in one gives its message.
    const y8fs_counters damaged = counters_of(max_objects, 0xFFFFFFF0u, first_avail + 64, first_avail);
    MemVolume medium;
    make_medium(medium, damaged, sound, first_avail + 64);
    y8fs_volume bare{medium.medium(), damaged, nullptr, false};
    unsigned run = 0;
    const std::string expected = pass_outcome(bare, y8fs_table_pass{}, 1, &run);
    EXPECT_NE(expected.find("result -1"), std::string::npos) << expected;
    EXPECT_EQ(pass_outcome(bare, y8fs_table_pass{}, 4, &run), expected);
    EXPECT_EQ(run, 1u);
}

}  // namespace

namespace {

// Names in no order on a table of 300,000 slots, about one in a thousand
// repeating an earlier one: the check of the whole table and the pass of
// the table in parts (each keeping its names' keys, and the buckets looked
// through by several threads) name exactly the repeats, each with the
// first slot of its name.
TEST(PiecesParts, ManyNamesInNoOrderAreComparedAll) {
    constexpr std::uint32_t count = 300000;
    std::mt19937 random(300);
    std::vector<mhead> table;
    table.reserve(count);
    const std::uint32_t data_start = static_cast<std::uint32_t>(f::table_end(first_data, count));
    std::map<std::string, std::uint32_t> first_of;
    std::string want;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name;
        if (i > 0 && std::uniform_int_distribution<int>(0, 999)(random) == 0) {
            name = std::string(reinterpret_cast<const char*>(
                table[std::uniform_int_distribution<std::uint32_t>(0, i - 1)(random)].data() + f::rec::name_offset));
        } else {
            name = "k" + std::to_string(std::uniform_int_distribution<std::uint64_t>(0, 1ull << 40)(random));
        }
        table.push_back(record(data_start + i, 1, false, name));
        const auto [at, fresh] = first_of.emplace(name, i);
        if (!fresh) {
            want += "slot " + std::to_string(i) + " <" + name + ">: the name is also that of the live entry in slot " +
                    std::to_string(at->second) + "\n";
        }
    }
    ASSERT_GT(want.size(), 100u);
    const y8fs_counters counters = counters_of(count, count, data_start + count, data_start + count);
    std::vector<y8fs_problem> whole;
    y8fs_check_table(counters, table, false, data_start + count, whole);
    EXPECT_EQ(lines_of(whole), want);
    MemVolume medium;
    make_medium(medium, counters, table, data_start + count);
    y8fs_volume bare{medium.medium(), counters, nullptr, false};
    std::vector<y8fs_problem> passed;
    y8fs_table_pass pass;
    pass.problems = &passed;
    pass.threads = 4;
    ASSERT_EQ(y8fs_pass_table(bare, "mem", pass), 0);
    EXPECT_EQ(pass.threads_run, 4u);
    EXPECT_EQ(lines_of(passed), want);
}

}  // namespace

namespace {

// On a block device whose table the system does not hold in memory, the
// pass reads it in one (threads side by side would make a disk seek
// between them), and says no more than a pass in one; held, in parts.
class PiecesPartsBlockDevice : public y8test::LoopDeviceTest {
protected:
    std::uint64_t image_size() const override { return 8 * 1024 * 1024; }
};

TEST_F(PiecesPartsBlockDevice, ATableNotHeldInMemoryIsReadInOne) {
    constexpr std::uint32_t count = 5 * y8fs_slots_piece;
    std::mt19937 random(5);
    std::uint32_t first_avail = 0;
    const std::vector<mhead> table = sound_table(random, count, count, first_avail);
    const y8fs_counters counters = counters_of(count, count, 16384, first_avail);
    MemVolume image;
    make_medium(image, counters, table, 16384);
    const std::vector<std::uint8_t> bytes = contents(image);
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Locked, the device is not probed by the system's device manager while
    // the test runs (a probe under way ends first).
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    // Not one sector of the table held, asked without reading any.
    const std::uint64_t table_sectors = f::table_sectors(count);
    for (std::uint64_t s = first_data; s < first_data + table_sectors; ++s) {
        const int held = y8fs::system_medium::held(fd, s * f::sector_size, f::sector_size);
        if (held != 0) {
            ::close(fd);
            if (held < 0) GTEST_SKIP() << "this system cannot tell which sectors of a block device it holds";
            FAIL() << "sector " << s << " is held after the drop";
        }
    }
    y8fs_volume bare{y8fs_medium_of_fd(fd), counters, nullptr, false};
    std::vector<y8fs_problem> first;
    y8fs_table_pass cold_pass;
    cold_pass.problems = &first;
    cold_pass.threads = 4;
    testing::internal::CaptureStderr();
    ASSERT_EQ(y8fs_pass_table(bare, device.c_str(), cold_pass), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cold_pass.threads_run, 1u);
    // Now held: in parts, the same problems.
    std::vector<y8fs_problem> second;
    y8fs_table_pass warm_pass;
    warm_pass.problems = &second;
    warm_pass.threads = 4;
    ASSERT_EQ(y8fs_pass_table(bare, device.c_str(), warm_pass), 0);
    EXPECT_GT(warm_pass.threads_run, 1u);
    EXPECT_EQ(lines_of(second), lines_of(first));
    EXPECT_EQ(warm_pass.counts.live, cold_pass.counts.live);
    ::close(fd);
}

}  // namespace
