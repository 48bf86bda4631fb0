// The volume library's check and repair: the problem and repair records,
// their kinds and tables, and the checks and repairs of an open volume.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "y8fs_volume.h"

// --- checking a volume -------------------------------------------------------
//
// One checker serves the programs, the tests and the fuzz harness. It finds
// problems and reports them as records; it never changes the medium.

// The kinds of problem the checker finds, each with a stable identifier
// (y8fs_problem_kind_ids) for the programs' machine-readable reports: a kind
// keeps its identifier, new kinds are added at the end.
enum class y8fs_problem_kind : std::uint8_t {
    other,                      // made by none of the rules below
    cur_objects_beyond_max,     // CurObjects above MaxObjects
    max_sectors_beyond_medium,  // MaxSectors above the medium's size
    table_inside_system_areas,  // FirstDataSector inside the system areas
    table_beyond_max_sectors,   // the table ends beyond MaxSectors
    first_avail_in_table,       // FirstAvail inside the table
    first_avail_beyond_max,     // FirstAvail beyond MaxSectors
    table_beyond_medium,        // the records of CurObjects would end beyond the medium
    bad_flags,                  // a flag other than bit 0 set
    unterminated_name,          // a name that fills its 64 bytes
    run_in_table,               // a run that starts inside the table
    run_out_of_order,           // a run that starts before the previous slot's ends
    run_beyond_first_avail,     // a run that reaches beyond FirstAvail
    bad_last_sector_bytes,      // a live non-movie's frames above 511
    deleted_run_gap,            // a deleted run that does not reach the next run
    lost_sectors,               // sectors below FirstAvail that no entry accounts for
    overlapping_run,            // two live runs overlap
    runs_not_compared,          // the runs could not be compared (table not read again)
    duplicate_name,             // a live name that an earlier live entry has
    names_not_compared,         // names that could not be compared (no memory, not read again)
    frame_index_too_long,       // a movie's frame index longer than its run
    frame_index_unreadable,     // a movie's frame index cannot be read
    frame_beyond_run,           // a frame that lies beyond its movie's run
    unreadable_data,            // sectors of a live run that cannot be read
};

inline constexpr const char* y8fs_problem_kind_ids[] = {
    "other",
    "cur_objects_beyond_max",
    "max_sectors_beyond_medium",
    "table_inside_system_areas",
    "table_beyond_max_sectors",
    "first_avail_in_table",
    "first_avail_beyond_max",
    "table_beyond_medium",
    "bad_flags",
    "unterminated_name",
    "run_in_table",
    "run_out_of_order",
    "run_beyond_first_avail",
    "bad_last_sector_bytes",
    "deleted_run_gap",
    "lost_sectors",
    "overlapping_run",
    "runs_not_compared",
    "duplicate_name",
    "names_not_compared",
    "frame_index_too_long",
    "frame_index_unreadable",
    "frame_beyond_run",
    "unreadable_data",
};
static_assert(std::size(y8fs_problem_kind_ids) == static_cast<std::size_t>(y8fs_problem_kind::unreadable_data) + 1);

[[nodiscard]] constexpr const char* y8fs_problem_kind_id(y8fs_problem_kind kind) {
    return y8fs_problem_kind_ids[static_cast<std::size_t>(kind)];
}

// One problem found in a volume.
struct y8fs_problem {
    static constexpr std::uint32_t no_slot = 0xFFFFFFFFu;
    std::uint32_t slot;                               // the slot it concerns, or no_slot for the volume as a whole
    bool unsafe;                                      // writing into the volume could overwrite data: writers stop
    std::array<char, y8fs::rec::name_size + 1> name;  // the slot's name as stored, "" for none
    std::array<char, 160> what;                       // what is wrong, one line without its end
    y8fs_problem_kind kind = y8fs_problem_kind::other;
};

// A medium whose size the checker is not told: the rules that need it are left out.
inline constexpr std::uint64_t y8fs_size_unknown = ~std::uint64_t{0};

// The rules of the counters and the table, without reading the medium:
// CurObjects within MaxObjects; MaxSectors within the medium's
// `medium_sectors`; system areas, table and data area in that order and
// inside MaxSectors; FirstAvail in the data area; every slot in use with its
// run inside the data area and below FirstAvail, no flag but bit 0, a name
// terminated within its 64 bytes, a live non-movie's frames at most 511; no
// two live runs overlapping; no two live entries of one name. A partition
// volume (not `floppy`) also keeps table order as data order, every
// deleted slot widened up to its successor (or FirstAvail), and FirstAvail
// no further than the end of a live last run (or of the table, with no slot
// in use): sectors between them are no entry's and lost to every writer, a
// problem that leaves writing safe. A floppy volume's tools keep none of
// these. Appends to `problems` in the order found.
void y8fs_check_table(const y8fs_counters& counters, std::span<const mhead> table, bool floppy,
                      std::uint64_t medium_sectors, std::vector<y8fs_problem>& problems);

// y8fs_check_table of an open volume, with its medium's size and its floppy
// flag. The problems found, in order.
[[nodiscard]] std::vector<y8fs_problem> y8fs_table_problems(const y8fs_volume& volume);

// The whole check of an open volume: y8fs_table_problems, then every live
// movie's frame index read from the medium, each frame inside its run.
// 0, or -1 after a message when the medium's size cannot be had.
[[nodiscard]] int y8fs_check_volume(const y8fs_volume& volume, std::vector<y8fs_problem>& problems);

// Reads every sector of every live run in large transfers; a run with
// sectors that cannot be read (a read error, or past the end of the medium)
// is one problem. 0, or -1 after a message when the medium's size cannot be had.
[[nodiscard]] int y8fs_check_data(const y8fs_volume& volume, std::vector<y8fs_problem>& problems);

// The problem as one line: "slot 3 <name>: what" or "volume: what". Bytes of
// the name outside printable ASCII are shown as \xNN, as y8fs_escaped shows them.
[[nodiscard]] std::string y8fs_problem_line(const y8fs_problem& problem);

// The first problem that makes writing unsafe, or nullptr.
[[nodiscard]] const y8fs_problem* y8fs_first_unsafe(std::span<const y8fs_problem> problems);

// The check of the test and reliability callers: y8fs_check_table of a
// partition volume of unknown size. Prints one line per problem, after
// "y8fs_check: ", to `report` (if not null); their number.
[[nodiscard]] std::uint32_t y8fs_check(const y8fs_counters& counters, std::span<const mhead> table, std::FILE* report);

// Opens the volume at `path` for repairing, for reading and writing under an
// exclusive lock, as y8fs_open_volume does; but when CurObjects claims more
// records than the medium holds after FirstDataSector, the table is not
// read: that is a problem in `problems`, and the handle comes back with no
// records (fit for the checks, the repair and y8fs_close, not for the table
// routines). nullptr (after a message) when the medium cannot be opened or
// read, or is no Y8_FS volume.
[[nodiscard]] y8fs_volume* y8fs_open_for_repair(const char* path, y8fs_kind kind, std::vector<y8fs_problem>& problems);

// Counts of the records of a table.
struct y8fs_table_counts {
    std::uint64_t live = 0;
    std::uint64_t deleted = 0;
    std::uint64_t live_sectors = 0;
};

// Opens the volume for checking, read-only under a shared lock, loading only
// the counters: a table whose records would end beyond the medium is a
// problem in `problems`, as with y8fs_open_for_repair, where a checked open
// refuses it.
[[nodiscard]] y8fs_volume* y8fs_open_for_check_without_table(const char* path, y8fs_kind kind,
                                                             std::vector<y8fs_problem>& problems);

// y8fs_check_volume, then y8fs_check_data when `read_data`, of a volume
// opened by y8fs_open_for_check_without_table, reading the table in pieces:
// the same problems in the same order; `counts` of the records read. 0, or
// -1 after a message when the medium's size cannot be had or a table
// sector cannot be read (the message of y8fs_load).
[[nodiscard]] int y8fs_check_in_pieces(const y8fs_volume& volume, const char* path, bool read_data,
                                       std::vector<y8fs_problem>& problems, y8fs_table_counts& counts);

// --- repairing a volume --------------------------------------------------------
//
// The repair plans a sound table and counters from what the volume holds,
// then writes what differs: one sector at a time, each write synced before
// the next, the append point raised before the table and lowered after it,
// so that a repair cut at any write leaves a volume that the same repair
// plans to the same end. Object data is never written.

// The kinds of repair, each a row of y8fs_repair_rules.
enum class y8fs_repair_kind : std::uint8_t {
    unused_slots,             // CurObjects counts trailing slots never written (all zero)
    slots_beyond_table,       // CurObjects above MaxObjects: records read from beyond the table
    unterminated_name,        // a name without its terminator
    impossible_run,           // a live run outside the data area or the medium
    overlapping_run,          // a live run over (or out of the order of) an earlier one
    interrupted_replacement,  // two live entries of one name, one recording that it replaces the other
    same_name,                // two live entries of one name, neither recording the other
    deleted_run,              // a deleted run short of (or beyond) where the next run begins
    first_avail,              // FirstAvail not where the last run ends
    first_data_sector,        // FirstDataSector away from the table that the creators' place holds
    max_objects,              // MaxObjects at odds with the records and the first run
    max_sectors,              // MaxSectors at odds with the medium and the runs
    cur_objects_raised,       // records past CurObjects that continue the table up to FirstAvail
    odd_flags,                // flag bits other than bit 0 on an otherwise sound record
    garbage_slot,             // a slot of odd flags and impossible fields
};

// One row of the repair table: the policy of one kind of repair.
struct y8fs_repair_rule {
    y8fs_repair_kind kind;
    const char* problem;   // what is wrong
    const char* repair;    // what the repair does
    const char* gives_up;  // what it gives up, or nullptr when nothing
    bool needs_yes;        // made only when giving up entries is allowed (volcheck --repair -y)
};

inline constexpr y8fs_repair_rule y8fs_repair_rules[] = {
    {y8fs_repair_kind::unused_slots, "CurObjects counts slots that were never written",
     "CurObjects lowered to leave them out", nullptr, false},
    {y8fs_repair_kind::slots_beyond_table, "CurObjects exceeds MaxObjects", "CurObjects lowered to MaxObjects",
     "the records counted beyond the table", true},
    {y8fs_repair_kind::unterminated_name, "a name fills its 64 bytes without a terminator",
     "the 64th byte made the terminator", "the name's 64th character", false},
    {y8fs_repair_kind::impossible_run, "a live run lies outside the data area or the medium",
     "the entry marked deleted, its data left as it is", "the entry", true},
    {y8fs_repair_kind::overlapping_run, "a live run overlaps an earlier slot's or lies before it",
     "the entry marked deleted when it is left out of the largest set of runs in slot order (the most entries, "
     "then the ends that meet their neighbours', then the most sectors)",
     "the entry", true},
    {y8fs_repair_kind::interrupted_replacement,
     "two live entries of one name, one recording that it replaces the other (a replacement or rename cut short)",
     "the replaced entry marked deleted; the one that records it, which the change wrote, kept",
     "the entry that was being replaced", false},
    {y8fs_repair_kind::same_name, "two live entries of one name, neither recording that it replaces the other",
     "the entry created earlier marked deleted (of two created at the same time, the later slot's)", "the entry", true},
    {y8fs_repair_kind::deleted_run, "a deleted run that does not cover the gap it lies in",
     "the run ended where the next slot's begins (or at FirstAvail), its start moved only from outside the gap",
     nullptr, false},
    {y8fs_repair_kind::first_avail, "FirstAvail not at the end of the last run",
     "FirstAvail set there (or the deleted last slot widened up to it)", nullptr, false},
    {y8fs_repair_kind::first_data_sector,
     "FirstDataSector does not point at the table, which lies after the system areas",
     "FirstDataSector set to where the system areas end", nullptr, false},
    {y8fs_repair_kind::max_objects, "MaxObjects disagrees with CurObjects or with where the first run begins",
     "MaxObjects set to the slots of the sectors before the first run", nullptr, false},
    {y8fs_repair_kind::max_sectors, "MaxSectors disagrees with the medium and the runs on it",
     "MaxSectors set to the medium's size", nullptr, false},
    {y8fs_repair_kind::cur_objects_raised, "records past CurObjects continue the table up to FirstAvail",
     "CurObjects raised to take them in", nullptr, false},
    {y8fs_repair_kind::odd_flags, "flag bits other than bit 0 set on an otherwise sound entry", "those bits cleared",
     nullptr, false},
    {y8fs_repair_kind::garbage_slot, "a slot of odd flag bits and impossible fields",
     "the slot marked deleted, its odd flag bits cleared, its name terminated", "the entry", true},
};

[[nodiscard]] constexpr const y8fs_repair_rule& y8fs_repair_rule_of(y8fs_repair_kind kind) {
    return y8fs_repair_rules[static_cast<std::size_t>(kind)];
}

// A stable identifier of each kind of repair, for machine-readable reports.
inline constexpr const char* y8fs_repair_kind_ids[] = {
    "unused_slots",       "slots_beyond_table", "unterminated_name",
    "impossible_run",     "overlapping_run",    "interrupted_replacement",
    "same_name",          "deleted_run",        "first_avail",
    "first_data_sector",  "max_objects",        "max_sectors",
    "cur_objects_raised", "odd_flags",          "garbage_slot",
};
static_assert(std::size(y8fs_repair_kind_ids) == std::size(y8fs_repair_rules));

[[nodiscard]] constexpr const char* y8fs_repair_kind_id(y8fs_repair_kind kind) {
    return y8fs_repair_kind_ids[static_cast<std::size_t>(kind)];
}

// One repair, planned or made.
struct y8fs_repair {
    std::uint32_t slot;  // as y8fs_problem
    y8fs_repair_kind kind;
    std::array<char, y8fs::rec::name_size + 1> name;  // the slot's name as it was
    std::array<char, 160> what;                       // what was done, one line
};

// What a repair came to.
enum class y8fs_repair_result : std::uint8_t { done, failed, cancelled };

// Plans the repairs of the open volume (`give_up`: also those whose rule
// needs_yes) into `planned`, and the table and counters they lead to, without
// writing. The volume's problems must be those of y8fs_open_for_repair and
// y8fs_check_volume. A counter is corrected only where the medium proves it
// (the table found where the creators put it,
// the sectors before the first run, the medium's size, records that continue
// the table up to FirstAvail). Without `give_up` a volume that keeps a
// problem only an entry given up would mend plans nothing, and so does
// volume-wide damage that no repair can mend (the table inside the system
// areas or beyond MaxSectors, a table not read, CurObjects beyond
// MaxObjects without `give_up`) when no counter can be proved wrong. A table
// sector that cannot be read where the plan needs more than the handle's
// records leaves the plan unfinished, `unread`, and the repair of it fails.
struct y8fs_repair_plan {
    std::vector<y8fs_repair> repairs;
    y8fs_counters counters{};
    std::vector<mhead> table;  // the records of slots 0 to the new CurObjects - 1
    bool unread = false;       // a table sector the plan needs could not be read (after a message)
    // The records the medium holds where the planned table lies, at least
    // as many as `table` and as the volume's CurObjects: what is written is
    // what differs from them.
    std::vector<mhead> base;
};
[[nodiscard]] y8fs_repair_plan y8fs_plan_repair(const y8fs_volume& volume, bool give_up);

// Plans and makes the repairs of a volume opened by y8fs_open_for_repair:
// the writes as the section above says, the handle kept in step. `made`
// receives the repairs planned. Stops between two writes when `*cancel`
// (if not null) has become non-zero: cancelled. failed after a message when
// a write fails.
[[nodiscard]] y8fs_repair_result y8fs_repair_volume(y8fs_volume* volume, bool give_up, std::vector<y8fs_repair>& made,
                                                    const volatile int* cancel = nullptr);

// The repair as one line: "slot 3 <name>: what" or "volume: what", the name
// shown as y8fs_problem_line shows it.
[[nodiscard]] std::string y8fs_repair_line(const y8fs_repair& repair);
