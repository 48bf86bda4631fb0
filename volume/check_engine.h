// The checker's engine: the check of a table that comes in pieces or in
// parts side by side, and the keys of the names it compares. The
// library's own, beside the public check of y8fs_check.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "y8fs_check.h"

// The keys of live entries' names, for the rule of one live entry per
// name: the upper half of each name's hash above its slot, put as they come
// in the bucket that the hash's low bits choose (`bucket_room` keys each;
// the keys of a full bucket go to `overflow` with their bucket), so that
// each bucket holds its keys in slot order. `block` is nullptr when there
// was no memory for them.
struct y8fs_name_keys {
    std::unique_ptr<std::uint64_t[], decltype(&std::free)> block{nullptr, &std::free};
    std::size_t bucket_room = 0;
    std::vector<std::uint32_t> bucket_fill;
    std::vector<std::uint64_t> staged;  // each bucket's keys on their way to `block`, a cache line's worth
    std::vector<std::pair<std::uint32_t, std::uint64_t>> overflow;
};

// The rules of y8fs_check_table applied to a table that comes in pieces,
// in slot order (as y8fs_read_piece reads it), so that a reader need not
// hold it whole: what the checker carries from one piece to the next.
// Begun by y8fs_check_begin, fed by y8fs_check_piece and ended by
// y8fs_check_end, it finds the same problems in the same order as
// y8fs_check_table of the whole table.
struct y8fs_table_check {
    y8fs_counters counters{};
    bool floppy = false;
    std::uint64_t medium_sectors = 0;
    std::uint32_t count = 0;       // records to come in all
    std::uint32_t next = 0;        // the slot of the next record
    std::uint64_t data_start = 0;  // the end of the table
    std::uint64_t previous_end = 0;
    std::uint64_t reach = 0;  // the furthest end of a run so far, live or deleted
    bool ordered = true;      // every run so far after the one before it (a partition volume's order)
    bool pending = false;     // `last` is deleted: its gap is judged by its successor's start
    mhead last{};
    std::uint32_t last_slot = 0;
    y8fs_records whole;  // the whole table, when it came in one piece
    // Names in order: while each live entry's name comes after the one
    // before it (as a volume built from a directory has them), no two are
    // one, and no key is kept; every 64th name is kept with its slot. After
    // the first name out of order, each name is looked up among those in
    // order (between two kept ones, read again through `volume` or from
    // `whole`), and only the keys of names not found there are kept. When
    // too many names come after the order for a look each, the keys of all
    // the names before are made (read again) and kept from there on. A
    // reader that can read the table again sets `volume` after
    // y8fs_check_begin; without it, and with the table in more than one
    // piece, keys are kept from the start.
    struct name_sample {
        std::uint32_t slot;
        std::uint8_t length;
        std::array<std::uint8_t, y8fs::rec::name_size> name;
    };
    enum class names_seen : std::uint8_t { keyed, in_order, after_order };
    const y8fs_volume* volume = nullptr;
    names_seen names = names_seen::keyed;
    bool names_lost = false;  // the names before could not be read again
    bool have_last_name = false;
    std::size_t last_name_length = 0;
    std::array<std::uint8_t, y8fs::rec::name_size> last_name{};
    std::uint32_t live_in_order = 0;
    std::vector<name_sample> samples;
    std::uint32_t order_end = 0;  // the slot of the first name out of order
    std::uint32_t lookups = 0;
    std::uint32_t lookups_allowed = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found_twins;  // a later slot, the slot in order of its name
    // Of the records so far: the live ones and their sectors, and whether
    // a live one is a movie (set again to false by a reader between pieces).
    std::uint64_t live = 0;
    std::uint64_t live_sectors = 0;
    bool movies = false;
    // The live entries' names, for the rule of one live entry per name, in
    // 2^bucket_bits buckets: those of the table, or of its first part and
    // then (`part_keys`, in slot order) those of the other parts, when the
    // parts kept them side by side.
    unsigned bucket_bits = 0;
    y8fs_name_keys keys;
    std::vector<y8fs_name_keys> part_keys;
    // A check of one part of the table, beside the checks of the parts
    // around it (y8fs_check_part_begin): the names are followed only while
    // they come in order, `names_broken` set at the first that does not
    // (`order_end` its slot), and the part's first live name is kept to be
    // compared with the last name of the part before.
    bool part = false;
    bool names_broken = false;
    bool have_first_name = false;
    std::uint32_t first_name_slot = 0;
    std::size_t first_name_length = 0;
    std::array<std::uint8_t, y8fs::rec::name_size> first_name{};
};

// Starts a check of `count` records (CurObjects, or the records at hand)
// under `counters`; the rules of the counters alone go to `problems` now.
void y8fs_check_begin(y8fs_table_check& check, const y8fs_counters& counters, std::uint32_t count, bool floppy,
                      std::uint64_t medium_sectors, std::vector<y8fs_problem>& problems);

// Checks the next records, those of the slots from `check.next` on. When
// they are the whole table, y8fs_check_end looks at them again: they must
// stay until then.
void y8fs_check_piece(y8fs_table_check& check, std::span<const mhead> records, std::vector<y8fs_problem>& problems);
void y8fs_check_piece(y8fs_table_check& check, y8fs_records records, std::vector<y8fs_problem>& problems);

// Ends the check: the rules that need the whole table (the last gap, runs
// that overlap out of order, the names). `volume` is where the records of
// the pieces gone are read again where a rule needs them (names to compare,
// runs out of order); nullptr when the whole table came in one piece.
void y8fs_check_end(y8fs_table_check& check, const y8fs_volume* volume, std::vector<y8fs_problem>& problems);

// Begins the check of the part of the table from slot `first` (a multiple
// of 4) on, a part of `check` (begun by y8fs_check_begin): the rules of each
// record are those of the whole table's check, given the record of the slot
// before (`before`, nullptr at slot 0), which is all they carry from one
// record to the next; the names only while in order.
void y8fs_check_part_begin(y8fs_table_check& part, const y8fs_table_check& check, std::uint32_t first,
                           const mhead* before);

// Takes the checked part that follows the records checked so far into
// `check`, the problems the part found (in order) appended to `problems`:
// all but the names (y8fs_check_join_names).
void y8fs_check_join(y8fs_table_check& check, const y8fs_table_check& part, std::span<const y8fs_problem> part_problems,
                     std::vector<y8fs_problem>& problems);

// The names of the checked parts of a table, in slot order, for the rule
// of one live entry per name in `check`: in order, or leaving their order
// so near the end that the check in one would look up each name after the
// order among those before, which is done here, reading the table again
// through check.volume. False, with `check` as it was, when more names
// come after the order: the keys of all the parts' names are then to be
// kept (y8fs_keep_names into check.part_keys) for the check's end.
[[nodiscard]] bool y8fs_check_join_names(y8fs_table_check& check, std::span<const y8fs_table_check> parts);

// Makes `keys` ready for the names of up to `slots` slots in the buckets of
// `check` (begun by y8fs_check_begin). False when there is no memory for them.
[[nodiscard]] bool y8fs_name_keys_begin(y8fs_name_keys& keys, const y8fs_table_check& check, std::uint32_t slots);

// Keeps the names of the live entries of `records`, those of the slots from
// `first` on, in `keys` (in the buckets of `check`).
void y8fs_keep_names(y8fs_name_keys& keys, const y8fs_table_check& check, y8fs_records records, std::uint32_t first);
