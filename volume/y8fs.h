// The volume library: access to a Y8_FS volume on a Linux disk partition.
//
// Conventions: 0 for success and a negative number for failure (-1; -2 for a
// short sector read); routines returning a handle or a record return nullptr
// on failure. Every failure is reported where it happens, by a message
// (lines ended by '\n') made with y8fs_report, but for the refusals of
// y8fs_open_for_writing, which are the caller's to tell. By default the
// messages go to standard error as they are made. A caller that decides for
// itself where they go keeps its thread's messages (y8fs_keep_messages):
// a failure then comes back as the error value, and the text of its messages
// is the caller's to take (y8fs_take_messages) and print, or not. Nothing
// here ends the program or changes its signal dispositions: running out of
// memory is a failure like the others, after safalloc's message.
//
// Threads: the block routines (y8fs_seek_sector to y8fs_tell_sector,
// y8fs_read_blocks, y8fs_write_blocks) work at the medium's own position,
// the single-sector ones through the one y8fs_buf, and y8fs_init builds its
// sector there: calls of these must not interleave on one medium (or,
// through y8fs_buf, at all). Every other routine reaches the medium by
// transfers at offsets, in buffers of its own, and leaves the position and
// y8fs_buf alone: any number of routines that only read an open handle (its
// table in pieces, y8fs_read_at, the checks) may run at once on it, while
// one that changes the handle's counters or table runs alone. Each open
// medium holds its own locks (y8fs_medium.h); a memory medium's locks are
// its record's, taken and let go by one thread at a time.
#pragma once

#include <array>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "y8fs_format.h"
#include "y8fs_medium.h"

struct stat;

// --- messages -------------------------------------------------------------------

// Reports a message of the library, printf's way: to standard error, or
// kept when the calling thread keeps its messages. errno is left as it was.
__attribute__((format(printf, 1, 2))) void y8fs_report(const char* format, ...);
// Reports perror's line for the errno of the failure: "what: " (nothing when
// `what` is null or empty), the errno's text, '\n'. errno is left as it was.
void y8fs_report_errno(const char* what);

// The most a thread keeps: when more is reported before a take, the oldest
// lines go (of a single longer line, its beginning).
inline constexpr std::size_t y8fs_kept_limit = 4096;

// Whether the calling thread's messages are kept from now on (true) or go to
// standard error (false, as every thread starts). Stopping leaves what was
// kept for the next take. Whether the thread kept them before the call.
bool y8fs_keep_messages(bool keep);

// The calling thread's kept messages since the last take, each line ended
// by '\n' as it was made, and forgets them.
[[nodiscard]] std::string y8fs_take_messages();

// The handle of an open volume: its open, locked medium, a copy of the
// superblock's counter block and the records of the slots in use, kept in
// step with the medium by the table routines. The programs are built with
// Y8FS_OPAQUE_HANDLE: they see its name only and reach it through the
// accessors of this header, so that its layout is the library's own.
#ifdef Y8FS_OPAQUE_HANDLE
struct y8fs_volume;
#else
struct y8fs_volume {
    y8fs_medium medium;
    y8fs_counters counters;
    mhead* table;  // CurObjects records, slot 0 first; nullptr while empty
    bool floppy;   // sector 0 carries the boot mark: a volume made by the floppy tools
};
#endif

// The block routines' one sector buffer: y8fs_read_block and
// y8fs_read_sector read into it, y8fs_write_block and y8fs_write_sector
// write from it, and y8fs_init builds the new first sector in it. No other
// routine reads or writes it.
extern std::array<std::uint8_t, y8fs::sector_size> y8fs_buf;

// The lock every program takes on a medium it opens, never waited for:
// shared when `readonly` is non-zero, exclusive otherwise, on the open
// file `fd`. A program that replaces a file takes it too, so that it never
// replaces a volume another program holds. 0, or -1 with errno set
// (EWOULDBLOCK: another program holds it).
[[nodiscard]] int y8fs_lock_medium(int fd, std::uint8_t readonly);

// How much of the table an open loads: all of its records, none (the
// handle fit for y8fs_read_piece, y8fs_read_slots, the checks in pieces and
// y8fs_close, not for the table routines), or none and not to be read.
enum class y8fs_table_read : std::uint8_t { whole, pieces, none };

// Whether an open weighs the counters against the medium before the table
// is read (checked), or takes CurObjects as it stands (trusted), so that a
// damaged counter ends in a failed read or in safalloc's report.
enum class y8fs_trust : std::uint8_t { checked, trusted };

struct y8fs_problem;

// What y8fs_open opens, and how.
struct y8fs_open_options {
    std::uint8_t readonly = 1;  // a shared lock for reading; 0: an exclusive one for writing too
    y8fs_table_read table = y8fs_table_read::whole;
    y8fs_trust trust = y8fs_trust::checked;
    y8fs_kind kind = y8fs_kind::image;     // what the path names
    std::optional<y8fs_window> window;     // the volume is this window of the file or device
    y8fs_memory* memory = nullptr;         // the medium is this memory (the path only names it)
    // A check's open: counters that put the records beyond the medium are a
    // problem added here, and the handle comes back without records, in
    // place of the refusal of a checked open.
    std::vector<y8fs_problem>* problems = nullptr;
};

// The options of an open of `kind` at a path, neither a window nor memory.
[[nodiscard]] y8fs_open_options y8fs_options(y8fs_kind kind, std::uint8_t readonly, y8fs_table_read table,
                                             y8fs_trust trust);

// Opens and locks the medium that `options` name (y8fs_medium_open), or
// takes the memory medium. True, or false after a message.
[[nodiscard]] bool y8fs_open_medium(y8fs_medium& medium, const char* path, const y8fs_open_options& options);

// The one open of a volume: opens and locks the medium, checks its
// signature and version and loads the counters and as much of the table as
// `options` ask for. Under a checked open, a table that cannot be on the
// medium (CurObjects above MaxObjects, or records that would end beyond the
// medium) is refused before memory is asked for it, with a "y8fs_open: "
// line naming the volume and the counter. nullptr on failure, after the
// messages, with nothing left open.
[[nodiscard]] y8fs_volume* y8fs_open(const char* path, const y8fs_open_options& options);

// The way the programs open a volume: y8fs_open, checked, the table whole.
[[nodiscard]] y8fs_volume* y8fs_open_volume(const char* path, y8fs_kind kind, std::uint8_t readonly);

// The open of the five first partition programs (volshow's table-less open
// aside), whose messages their users know: y8fs_open_volume, but with
// CurObjects trusted as it stands, so that a damaged counter ends in a
// failed read or in safalloc's report (and nullptr).
[[nodiscard]] y8fs_volume* y8fs_open_trusted(const char* path, y8fs_kind kind, std::uint8_t readonly);

// y8fs_open_volume with the same refusals and messages, but loading only
// the counters, for a reader that takes the table in pieces.
[[nodiscard]] y8fs_volume* y8fs_open_counters(const char* path, y8fs_kind kind, std::uint8_t readonly);

// y8fs_open_trusted of a partition's block device.
[[nodiscard]] y8fs_volume* y8fs_open(const char* path, std::uint8_t readonly);

// The part of y8fs_open after the medium is open: reads sector 0, checks the
// signature and version, and loads the counters and the table from
// `medium`, naming `path` in its messages. On failure the medium is closed.
// Of a descriptor, the medium y8fs_medium_of_fd makes of it.
[[nodiscard]] y8fs_volume* y8fs_load(const y8fs_medium& medium, const char* path);
[[nodiscard]] y8fs_volume* y8fs_load(int fd, const char* path);

// y8fs_load without the records: the handle of y8fs_open_without_table.
[[nodiscard]] y8fs_volume* y8fs_load_without_table(const y8fs_medium& medium, const char* path);
[[nodiscard]] y8fs_volume* y8fs_load_without_table(int fd, const char* path);

// Opens the volume as y8fs_open_volume does, but loads only the counters:
// the handle has no records (fit for y8fs_read_piece, the checks in pieces
// and y8fs_close; the table routines refuse it). For a reader that looks at
// each record once and need not hold a table of any size.
[[nodiscard]] y8fs_volume* y8fs_open_without_table(const char* path, y8fs_kind kind, std::uint8_t readonly);

// A piece of the table: the records of up to 8,192 slots in a row, read
// from 1 MiB of table sectors. Reading piece after piece into one keeps
// its buffers.
struct y8fs_piece {
    std::uint32_t first = 0;            // the slot of records[0]
    std::vector<mhead> records;         // in slot order
    std::vector<std::uint8_t> sectors;  // the table sectors they were read through
};

// Fills `piece` with the records from slot `first` (a multiple of 4) on,
// as many as a piece holds up to CurObjects: none from CurObjects on.
// 0, or -1 after the message of y8fs_open_volume naming `path` and the
// first table sector that cannot be read whole.
[[nodiscard]] int y8fs_read_piece(const y8fs_volume& volume, const char* path, std::uint32_t first,
                                  y8fs_piece& piece);

// Records in a row a fixed stride apart: those of a table held whole
// (mhead_size apart), or those of table sectors read and looked at where
// they lie (slot_size apart), with no copy of each record.
struct y8fs_records {
    const std::uint8_t* bytes = nullptr;
    std::size_t stride = y8fs::mhead_size;
    std::size_t count = 0;

    y8fs_records() = default;
    y8fs_records(const std::uint8_t* first, std::size_t step, std::size_t n) : bytes(first), stride(step), count(n) {}
    // NOLINTNEXTLINE(google-explicit-constructor): a table is a run of records
    y8fs_records(std::span<const mhead> table)
        : bytes(table.empty() ? nullptr : table.front().data()), stride(sizeof(mhead)), count(table.size()) {}

    [[nodiscard]] std::size_t size() const { return count; }
    [[nodiscard]] bool empty() const { return count == 0; }
    [[nodiscard]] std::span<const std::uint8_t, y8fs::mhead_size> operator[](std::size_t k) const {
        return std::span<const std::uint8_t, y8fs::mhead_size>(bytes + k * stride, y8fs::mhead_size);
    }
    [[nodiscard]] y8fs_records subspan(std::size_t offset, std::size_t n) const {
        return {bytes + offset * stride, stride, n};
    }
};

// A piece of the table read for a pass that looks at each record once:
// the table sectors of up to `y8fs_slots_piece` slots in a row, the
// records left in their slots.
inline constexpr std::uint32_t y8fs_slots_piece = 2048;
struct y8fs_slots {
    std::uint32_t first = 0;            // the slot of the first record
    std::uint32_t count = 0;            // records in the piece
    std::vector<std::uint8_t> sectors;  // the table sectors that hold them

    [[nodiscard]] y8fs_records records() const { return {sectors.data(), y8fs::slot_size, count}; }
};

// y8fs_read_piece into `piece`, the records left where they lie: the same
// records, failures and messages.
[[nodiscard]] int y8fs_read_slots(const y8fs_volume& volume, const char* path, std::uint32_t first,
                                  y8fs_slots& piece);

// Unlocks and closes the medium and releases the handle: 0, or -1 after
// the report of y8fs_medium_close (the handle is released either way).
[[nodiscard]] int y8fs_close(y8fs_volume* volume);

// Whole-sector transfers between the medium and y8fs_buf at the medium's
// position (its own, no descriptor's); never retried.
[[nodiscard]] int y8fs_seek_sector(y8fs_medium& medium, std::uint64_t sector);
[[nodiscard]] int y8fs_read_sector(y8fs_medium& medium, std::uint64_t sector);
[[nodiscard]] int y8fs_write_sector(y8fs_medium& medium, std::uint64_t sector);
[[nodiscard]] int y8fs_read_block(y8fs_medium& medium);
[[nodiscard]] int y8fs_write_block(y8fs_medium& medium);
[[nodiscard]] std::int64_t y8fs_skip_sectors(y8fs_medium& medium, std::uint32_t count);
[[nodiscard]] std::int64_t y8fs_tell_sector(const y8fs_medium& medium);

// Writes `data`, whole sectors, at the current position and moves past them:
// a run of sectors in large transfers. 0, or -1 after a "y8fs_blk" report.
[[nodiscard]] int y8fs_write_blocks(y8fs_medium& medium, std::span<const std::uint8_t> data);

// Fills `data`, whole sectors, from the current position and moves past
// them: a run of sectors in large transfers. 0; -1 after a "y8fs_blk" report
// of a failed read; -2 after a report when the medium ends first.
[[nodiscard]] int y8fs_read_blocks(y8fs_medium& medium, std::span<std::uint8_t> data);

// Reads into `bytes` until it is full or the input ends, continuing after
// the short reads of pipes and terminals. The number of bytes read; fewer
// only at the end of the input or after a failed read, which leaves errno set.
[[nodiscard]] std::size_t y8fs_read_full(int fd, std::span<std::uint8_t> bytes);

// Writes all of `bytes`, continuing after short writes. True when every byte
// was written; otherwise errno says why (ENOSPC for a write that took nothing).
// Reports nothing: callers name the failure in their own words.
[[nodiscard]] bool y8fs_write_full(int fd, std::span<const std::uint8_t> bytes);

// y8fs_write_full at byte `offset` (pwrite): the descriptor's position is left alone.
[[nodiscard]] bool y8fs_write_full_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// Puts every write made to the medium on it (fsync); -1 after an "fsync"
// report.
[[nodiscard]] int y8fs_sync(const y8fs_medium& medium);

// --- what a program asks of an open volume ------------------------------------
//
// Programs read the handle through these, never its fields: what the handle
// holds may change without them changing.

// The records of the slots in use, in slot order: none while the handle does
// not hold its table (y8fs_table_loaded tells the two apart).
[[nodiscard]] std::span<const mhead> y8fs_table(const y8fs_volume& volume);

// Whether the handle holds the records of every slot in use: a table of no
// slots is held by every handle, one opened without its table holds no other.
[[nodiscard]] bool y8fs_table_loaded(const y8fs_volume& volume);

// The counters as the medium holds them since the handle's last change.
[[nodiscard]] const y8fs_counters& y8fs_volume_counters(const y8fs_volume& volume);

// Whether the volume was made by the floppy tools (sector 0 carries the boot mark).
[[nodiscard]] bool y8fs_is_floppy(const y8fs_volume& volume);

// The size of the volume's medium in whole sectors, as y8fs_medium_sectors
// tells it; -1 with errno set when it cannot be had.
[[nodiscard]] std::int64_t y8fs_volume_sectors(const y8fs_volume& volume);

// Puts every write made to the volume's medium on it; -1 after an "fsync"
// report, as y8fs_sync.
[[nodiscard]] int y8fs_sync_volume(const y8fs_volume& volume);

// The status of the file or device that holds the volume (fstat), for a
// program that must know it from another file, or its times. 0, or -1 with
// errno set.
[[nodiscard]] int y8fs_volume_stat(const y8fs_volume& volume, struct stat& status);

// Writes all of `bytes` at byte `offset` of the volume's medium, for a maker
// of volumes that lays down table sectors itself (the library's writers keep
// the handle in step; this does not). True when every byte was written;
// otherwise errno says why. Reports nothing.
[[nodiscard]] bool y8fs_write_at(y8fs_volume* volume, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// Moves `size` bytes from byte `offset` of the volume's medium into the pipe
// whose write end is `pipe` inside the kernel (splice), without moving them
// through this process. 0 when all of them are in the pipe; -1 with errno
// set when a read fails or the medium ends first (EIO), some of them then
// perhaps in the pipe.
[[nodiscard]] int y8fs_splice_out(const y8fs_volume& volume, std::uint64_t offset, std::size_t size, int pipe);

// Where byte `offset` of the volume's medium lies on the file or device it
// is on: the descriptor in `fd` and the byte on it in `position`, for a
// writer that hands the bytes to the system itself (a splice from a pipe)
// and for a copy within the medium. False, with nothing set, for a medium
// held in memory.
[[nodiscard]] bool y8fs_volume_place(const y8fs_volume& volume, std::uint64_t offset, int* fd,
                                     std::uint64_t* position);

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
static_assert(std::size(y8fs_problem_kind_ids) ==
              static_cast<std::size_t>(y8fs_problem_kind::unreadable_data) + 1);

[[nodiscard]] constexpr const char* y8fs_problem_kind_id(y8fs_problem_kind kind) {
    return y8fs_problem_kind_ids[static_cast<std::size_t>(kind)];
}

// One problem found in a volume.
struct y8fs_problem {
    static constexpr std::uint32_t no_slot = 0xFFFFFFFFu;
    std::uint32_t slot;  // the slot it concerns, or no_slot for the volume as a whole
    bool unsafe;         // writing into the volume could overwrite data: writers stop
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
    bool ordered = true;  // every run so far after the one before it (a partition volume's order)
    bool pending = false;  // `last` is deleted: its gap is judged by its successor's start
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
void y8fs_check_join(y8fs_table_check& check, const y8fs_table_check& part,
                     std::span<const y8fs_problem> part_problems, std::vector<y8fs_problem>& problems);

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
[[nodiscard]] bool y8fs_name_keys_begin(y8fs_name_keys& keys, const y8fs_table_check& check,
                                        std::uint32_t slots);

// Keeps the names of the live entries of `records`, those of the slots from
// `first` on, in `keys` (in the buckets of `check`).
void y8fs_keep_names(y8fs_name_keys& keys, const y8fs_table_check& check, y8fs_records records,
                     std::uint32_t first);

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

// Opens the volume at `path` for checking, read-only under a shared lock,
// as y8fs_open_volume does; but when CurObjects claims more records than
// the medium holds after FirstDataSector, the table is not read: that is a
// problem in `problems`, and the handle comes back with no records (fit
// for the checks and y8fs_close, not for the table routines). nullptr
// (after a message) when the medium cannot be opened or read, or is no
// Y8_FS volume.
[[nodiscard]] y8fs_volume* y8fs_open_for_check(const char* path, y8fs_kind kind,
                                               std::vector<y8fs_problem>& problems);

// Stored text as it may be shown on a terminal: every byte outside
// printable ASCII (a control character, DEL, a byte above 0x7F) as \xNN in
// lower-case hex, so that a name can neither drive the terminal nor forge
// a line. The one way the tools escape what a volume holds.
[[nodiscard]] inline std::string y8fs_escaped(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            shown += {'\\', 'x', hex[byte >> 4], hex[byte & 0xF]};
        }
    }
    return shown;
}

// The problem as one line: "slot 3 <name>: what" or "volume: what". Bytes of
// the name outside printable ASCII are shown as \xNN, as y8fs_escaped shows them.
[[nodiscard]] std::string y8fs_problem_line(const y8fs_problem& problem);

// The first problem that makes writing unsafe, or nullptr.
[[nodiscard]] const y8fs_problem* y8fs_first_unsafe(std::span<const y8fs_problem> problems);

// The check of the test and reliability callers: y8fs_check_table of a
// partition volume of unknown size. Prints one line per problem, after
// "y8fs_check: ", to `report` (if not null); their number.
[[nodiscard]] std::uint32_t y8fs_check(const y8fs_counters& counters, std::span<const mhead> table,
                                       std::FILE* report);

// Opens the volume at `path` for repairing: as y8fs_open_for_check does, but
// for reading and writing under an exclusive lock.
[[nodiscard]] y8fs_volume* y8fs_open_for_repair(const char* path, y8fs_kind kind,
                                                std::vector<y8fs_problem>& problems);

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
    {y8fs_repair_kind::slots_beyond_table, "CurObjects exceeds MaxObjects",
     "CurObjects lowered to MaxObjects", "the records counted beyond the table", true},
    {y8fs_repair_kind::unterminated_name, "a name fills its 64 bytes without a terminator",
     "the 64th byte made the terminator", "the name's 64th character", false},
    {y8fs_repair_kind::impossible_run, "a live run lies outside the data area or the medium",
     "the entry marked deleted, its data left as it is", "the entry", true},
    {y8fs_repair_kind::overlapping_run, "a live run overlaps an earlier slot's or lies before it",
     "the entry marked deleted when it is left out of the largest set of runs in slot order (the most entries, "
     "then the ends that meet their neighbours', then the most sectors)", "the entry", true},
    {y8fs_repair_kind::interrupted_replacement,
     "two live entries of one name, one recording that it replaces the other (a replacement or rename cut short)",
     "the replaced entry marked deleted; the one that records it, which the change wrote, kept",
     "the entry that was being replaced", false},
    {y8fs_repair_kind::same_name, "two live entries of one name, neither recording that it replaces the other",
     "the entry created earlier marked deleted (of two created at the same time, the later slot's)", "the entry",
     true},
    {y8fs_repair_kind::deleted_run, "a deleted run that does not cover the gap it lies in",
     "the run ended where the next slot's begins (or at FirstAvail), its start moved only from outside the gap",
     nullptr, false},
    {y8fs_repair_kind::first_avail, "FirstAvail not at the end of the last run",
     "FirstAvail set there (or the deleted last slot widened up to it)", nullptr, false},
    {y8fs_repair_kind::first_data_sector, "FirstDataSector does not point at the table, which lies after the system areas",
     "FirstDataSector set to where the system areas end", nullptr, false},
    {y8fs_repair_kind::max_objects, "MaxObjects disagrees with CurObjects or with where the first run begins",
     "MaxObjects set to the slots of the sectors before the first run", nullptr, false},
    {y8fs_repair_kind::max_sectors, "MaxSectors disagrees with the medium and the runs on it",
     "MaxSectors set to the medium's size", nullptr, false},
    {y8fs_repair_kind::cur_objects_raised, "records past CurObjects continue the table up to FirstAvail",
     "CurObjects raised to take them in", nullptr, false},
    {y8fs_repair_kind::odd_flags, "flag bits other than bit 0 set on an otherwise sound entry",
     "those bits cleared", nullptr, false},
    {y8fs_repair_kind::garbage_slot, "a slot of odd flag bits and impossible fields",
     "the slot marked deleted, its odd flag bits cleared, its name terminated", "the entry", true},
};

[[nodiscard]] constexpr const y8fs_repair_rule& y8fs_repair_rule_of(y8fs_repair_kind kind) {
    return y8fs_repair_rules[static_cast<std::size_t>(kind)];
}

// A stable identifier of each kind of repair, for machine-readable reports.
inline constexpr const char* y8fs_repair_kind_ids[] = {
    "unused_slots",   "slots_beyond_table", "unterminated_name",
    "impossible_run", "overlapping_run",    "interrupted_replacement",
    "same_name",      "deleted_run",        "first_avail",
    "first_data_sector", "max_objects",     "max_sectors",
    "cur_objects_raised", "odd_flags",      "garbage_slot",
};
static_assert(std::size(y8fs_repair_kind_ids) == std::size(y8fs_repair_rules));

[[nodiscard]] constexpr const char* y8fs_repair_kind_id(y8fs_repair_kind kind) {
    return y8fs_repair_kind_ids[static_cast<std::size_t>(kind)];
}

// --- the library's failures ----------------------------------------------------
//
// The failures that the library reports in fixed words, as values: each
// names its row of y8fs_error_texts, the text the report prints (a format
// for y8fs_report, with the arguments its call gives). A kind keeps its
// place; new kinds go at the end. The checker's findings are
// y8fs_problem_kind's, the repair's y8fs_repair_kind's.
enum class y8fs_error : std::uint8_t {
    zero_length_alloc,
    image_not_sized,
    image_not_cleared,
    image_not_written,
    image_not_copied,
    image_not_synced,
    medium_size_unknown,
    check_open_failed,
    medium_locked,
    medium_held_by,
    table_not_loaded,
    update_bad_slot,
    no_free_slot,
    no_free_space,
    erase_not_found,
    erase_slot_not_live,
    erase_found_not_live,
    rename_slot_not_live,
    rename_too_long,
    replace_slot_not_live,
    replace_not_in_place,
    store_beyond_max_sectors,
    store_data_not_synced,
    content_beyond_run,
    objfile_signature,
    objfile_version,
    objfile_header,
    objfile_name,
    repair_unreadable,
    compact_unreadable,
    compact_floppy,
    resize_floppy,
    resize_beyond_medium,
    resize_below_contents,
};

inline constexpr const char* y8fs_error_texts[] = {
    "PEPPEREPPEEEEE!!! Zero-length alloc req.\n",
    "y8fs_image_begin: cannot make %s %llu bytes long (%s)\n",
    "y8fs_image_begin: cannot clear %llu bytes from byte %llu of %s (%s)\n",
    "y8fs_image_write: %s (%s)\n",
    "y8fs_image_copy: %s into %s (%s)\n",
    "y8fs_image_end: cannot sync %s (%s)\n",
    "y8fs_check: Could not get the size of the medium (%s)\n",
    "y8fs_open: Could not open (%s) for %s\n",
    "y8fs_open: %s is locked!\n",
    "y8fs_open: held by %s\n",
    "%s: the table of the volume is not loaded!\n",
    "y8fs_update_mhead: Progr %ld can't be accepted!\n",
    "y8fs_findspace; sorry... too many movies on disk!\n",
    "y8fs_findspace; sorry... no more space on disk! (%" PRIu32 "/%" PRIu32 "/%" PRIu32 ")\n",
    "volerase: movie <%s> is not in the filesystem!\n",
    "y8fs_erase_slot: slot %d holds no live entry!\n",
    "y8fs_erase_found: slot %d holds no live entry!\n",
    "y8fs_rename: slot %d or %d holds no live entry!\n",
    "y8fs_rename: name <%s> is too long (max. %d chars)!\n",
    "y8fs_replace: slot %d holds no live entry!\n",
    "y8fs_replace: run %" PRIu32 "+%" PRIu32 " cannot replace slot %" PRIu32 " in place\n",
    "y8fs_store_run: run %" PRIu32 "+%" PRIu64 " lies beyond MaxSectors\n",
    "y8fs_store_entry: the data is not on the medium yet!\n",
    "y8fs_read_content: bytes %" PRIu64 "+%zu lie beyond the run of %" PRIu64 " bytes\n",
    "y8fs_check_file: file <%s> has wrong signature!\n",
    "y8fs_check_file: file <%s> has wrong version! (%s)\n",
    "y8fs_check_file: could not read mhead structure!\n",
    "y8fs_check_file: file <%s> has no valid name!\n",
    "y8fs_repair: table sector %" PRIu64 " cannot be read\n",
    "y8fs_compact: sectors %" PRIu64 " to %" PRIu64 " cannot be read\n",
    "y8fs_compact: a floppy volume keeps the floppy tools' rules, which this does not follow\n",
    "y8fs_resize: a floppy volume keeps the size of its disk\n",
    "y8fs_resize: %" PRIu64 " sectors do not fit: the medium holds %" PRIu64 "\n",
    "y8fs_resize: %" PRIu64 " sectors do not fit: the table and the objects take %" PRIu64 "\n",
};
static_assert(std::size(y8fs_error_texts) == static_cast<std::size_t>(y8fs_error::resize_below_contents) + 1);

[[nodiscard]] constexpr const char* y8fs_error_text(y8fs_error error) {
    return y8fs_error_texts[static_cast<std::size_t>(error)];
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
// writing. The volume's problems must be those of y8fs_open_for_check or
// y8fs_open_for_repair and y8fs_check_volume. A counter is corrected only
// where the medium proves it (the table found where the creators put it,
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
[[nodiscard]] y8fs_repair_result y8fs_repair_volume(y8fs_volume* volume, bool give_up,
                                                    std::vector<y8fs_repair>& made,
                                                    const volatile int* cancel = nullptr);

// The repair as one line: "slot 3 <name>: what" or "volume: what", the name
// shown as y8fs_problem_line shows it.
[[nodiscard]] std::string y8fs_repair_line(const y8fs_repair& repair);

// --- volume creation ---------------------------------------------------------

// Writes an empty volume's first sector on the blank partition at `path`:
// room for `max_objects` entries after System16 and System32 areas of the
// low bytes of `sys16` and `sys32` sectors. Refuses a partition whose first
// sector holds any non-zero byte, or whose size cannot hold the table, and
// then writes nothing. Opens, locks and closes the device itself. 0 or -1.
[[nodiscard]] int y8fs_init(const char* path, std::uint32_t max_objects, int sys16, int sys32);

// y8fs_init on a medium of either kind; an image's size is its length in
// whole sectors, with the same limits as a partition's.
[[nodiscard]] int y8fs_init_medium(const char* path, y8fs_kind kind, std::uint32_t max_objects, int sys16,
                                   int sys32);

// y8fs_init on the medium that `where` names as y8fs_open would open it (its
// kind, a window of the path, or memory); `where.readonly` is not asked.
[[nodiscard]] int y8fs_init_volume(const char* path, const y8fs_open_options& where, std::uint32_t max_objects,
                                   int sys16, int sys32);

// --- object table maintenance -----------------------------------------------
//
// The routines that write keep the handle and the medium in step: each
// change is made by read-modify-write of whole sectors, never writes back a
// sector it could not read whole, and is on the medium (fsync) before the
// routine reports success. They need a handle opened for writing. Those
// that read the handle's records fail after a "<routine>: the table of the
// volume is not loaded!" line on a handle that does not hold them.

// The four type bytes of an entry; routines taking a `const y8fs_type*`
// accept nullptr for "any type".
using y8fs_type = std::array<std::uint8_t, y8fs::rec::type_size>;

// Index of the first live entry named `name` (byte for byte) and, when
// given, of that type; -1 when there is none (or the table is not loaded).
[[nodiscard]] int y8fs_lookup(const y8fs_volume* volume, const char* name, const y8fs_type* type);

// Number of live entries, of that type when one is given; 0 when the table
// is not loaded.
[[nodiscard]] std::uint32_t y8fs_count(const y8fs_volume* volume, const y8fs_type* type);

// Chooses where an object of `sectors` sectors goes: the deleted entry that
// fits it with the least to spare (the lowest index among equals, and only
// among slots below MaxObjects, whatever CurObjects says), else a new slot
// at the append point. The run handed out always lies between the end of
// the table and MaxSectors and on no sector that a live entry claims; on a
// damaged volume an entry or append point whose run does not is passed
// over. Stores the run's first sector in `start` and returns the slot
// index; -1 after a message when the table is full or no run is long
// enough. Reserves nothing.
[[nodiscard]] int y8fs_findspace(const y8fs_volume* volume, std::uint32_t sectors, std::uint32_t* start);

// Writes `record` into slot `index` (0 to CurObjects, below MaxObjects). For
// the last slot in use or a new one, also sets CurObjects to index + 1 and
// FirstAvail to the end of the record's run. 0, or -1 after a message.
[[nodiscard]] int y8fs_update_mhead(y8fs_volume* volume, const mhead& record, int index);

// Deletes the first live entry named `name` by y8fs_erase_slot, the one
// delete of the library: the last slot in use leaves the table and gives its
// run back to the append point, any other is marked deleted and widened to
// reach its successor's start. 0, or -1 after a message.
[[nodiscard]] int volerase(y8fs_volume* volume, const char* name);

// Writes `counters` as bytes 24-47 of sector 0. Only the medium changes: the
// handle's counters are the caller's to set. 0 or -1.
[[nodiscard]] int y8fs_write_counters(y8fs_volume* volume, const y8fs_counters& counters);

// The record of slot `index` as the medium holds it, in a block of
// mhead_size bytes from safalloc that the caller frees; nullptr when the
// index is not in use, the sector cannot be read or the memory is not there.
[[nodiscard]] mhead* y8fs_get_mhead(const y8fs_volume* volume, int index);

// The absolute sector of frame `frame` of the movie in slot `index`, from
// the movie's frame index on the medium; -1 for an index not in use, a frame
// beyond the movie's frames, or an unreadable index sector.
[[nodiscard]] std::int64_t y8fs_frame_sector(const y8fs_volume* volume, std::uint32_t index,
                                             std::uint32_t frame);

// The length in bytes of the content of entry `record`, by the rule of the
// program that made it. Partition volumes hold entries from object files:
// (sectors - 1) * 512 + frames for frames 1 to 511, sectors * 512 for 0 (an
// entry of no sectors is an empty file). Floppy volumes hold entries
// from the floppy copy tool, which gives n bytes n / 512 + 1 sectors:
// (sectors - 1) * 512 + frames. A movie ("Mbuz") is its whole run. A
// non-movie whose frames exceed 511 is damaged: its whole run, and
// `damaged` set.
struct y8fs_length {
    std::uint64_t bytes;
    bool damaged;
};
[[nodiscard]] y8fs_length y8fs_content_length(const mhead& record, bool floppy);

// Whether a failed read of an object's content is reported ("y8fs_blk"), or
// left to the caller, who knows it by errno.
enum class y8fs_read_failure : std::uint8_t { reported, quiet };

// Reads into `bytes` the bytes of the run of `record` from byte `offset` of
// the run on (positioned: the descriptor's position is left alone). 0 when
// every one was read; -1 with errno set when they lie beyond the run
// (EINVAL, always reported) or a read fails or the medium ends inside them
// (EIO): a run cut off by the medium's end is an error, never the end of
// the content.
[[nodiscard]] int y8fs_read_content(const y8fs_volume* volume, const mhead& record, std::uint64_t offset,
                                    std::span<std::uint8_t> bytes,
                                    y8fs_read_failure failure = y8fs_read_failure::reported);

// --- object files ------------------------------------------------------------

// What is wrong with the start of an object file, in the order it is read.
enum class y8fs_objfile_fault : std::uint8_t { none, signature, version, header, name };

// The start of an object file as read: its version field, cut after 7
// bytes (the text a wrong version is shown by), and its 128-byte header.
struct y8fs_objfile_head {
    std::array<std::uint8_t, y8fs::tag_size> version{};
    std::array<std::uint8_t, y8fs::objfile_header_size> header{};
};

// Reads an object file's signature, version and header from `fd`, by reads
// alone (a pipe serves), leaving it at the first data block, and checks
// them: the signature and the version exactly, the header whole and, when
// `name_used`, its name ended by a zero byte within its 64-byte field (a
// caller that replaces the name does not use the header's). Prints nothing.
[[nodiscard]] y8fs_objfile_fault y8fs_read_objfile_head(int fd, y8fs_objfile_head& head, bool name_used = true);

// The name in an object file's header, or in a record, when a zero byte ends
// it within its 64-byte field; nothing otherwise.
[[nodiscard]] std::optional<std::string_view> y8fs_header_name(std::span<const std::uint8_t> header);

// Prints y8fs_check_file's line for `fault` (not none) of the file at `path`.
void y8fs_report_objfile_fault(const char* path, y8fs_objfile_fault fault, const y8fs_objfile_head& head);

// Checks the object file at `path` with y8fs_read_objfile_head. Stores the header's `created`; with `record` given, also
// the header's record and, in `fd`, the descriptor left open at the first
// data block, which the caller closes. The object's name, valid until the
// next call, or nullptr after a message with the file closed.
[[nodiscard]] const char* y8fs_check_file(const char* path, std::int32_t* created, mhead* record, int* fd);

// Allocation with its failure reported: nullptr after a message, the
// block untouched where safrealloc cannot resize it. A zero size is a
// failure too.
[[nodiscard]] void* safalloc(std::size_t size);
[[nodiscard]] void* safrealloc(void* block, std::size_t size);

// --- the writers' table in pieces ----------------------------------------------
//
// A writer changes one entry, or adds one, and need not hold the table: a
// handle of y8fs_open_without_table (CurObjects trusted as it stands, so
// that a damaged counter ends in the failed read of a piece), one pass over
// the table in pieces (y8fs_read_piece) to find what the change needs, and
// the change reads and writes only the sectors it touches. Same choices,
// same writes as the routines above on a handle with its table.

// The search of y8fs_findspace, fed the table in slot order: the best fit
// among the deleted entries so far, and whether a live entry claims the run
// at the append point.
struct y8fs_space_search {
    std::uint32_t sectors = 0;  // the run asked for
    std::uint32_t next = 0;     // the slot of the next record
    std::uint64_t best = ~std::uint64_t{0};  // the best fit's key: leftover above slot
    std::uint32_t best_start = 0;
    std::size_t candidates = 0;  // deleted entries that fit
    bool append_claimed = false;
    // Every run so far starts at or after the end of the one before it (or
    // of the table) and ends by FirstAvail: no run then claims another's
    // sectors, so the best fit is free without a second look.
    bool apart = true;
    std::uint64_t previous_end = 0;
};

// Counts of the records of a table.
struct y8fs_table_counts {
    std::uint64_t live = 0;
    std::uint64_t deleted = 0;
    std::uint64_t live_sectors = 0;
};

// One pass over a table in pieces for a writer, each part asked for by
// what is given: the check of y8fs_table_problems (`problems` not null),
// the first live entry named `name` with the records beside it (`name` not
// null), the search for a run of `sectors` sectors (`find_space`).
struct y8fs_table_pass {
    std::vector<y8fs_problem>* problems = nullptr;
    const char* name = nullptr;
    bool find_space = false;
    std::uint32_t sectors = 0;
    // With the check, the checker's look at each live entry: its movie's
    // frame index (`frame_problems` not null) and its data read whole
    // (`data_problems` not null), each with its problems in slot order.
    std::vector<y8fs_problem>* frame_problems = nullptr;
    std::vector<y8fs_problem>* data_problems = nullptr;
    bool no_records = false;  // the table is not read: checked as a table of no records
    // The threads that read the table, each a part of it in a row: 0 for
    // as many as the table's size makes worth their start and the machine
    // has processors for, up to 8; 1 reads it on the caller's thread. The
    // same result and messages however many. Threads read only what the
    // system holds in memory: a table that must come from the disk is read
    // in one, as a disk that seeks between readers reads it fastest.
    unsigned threads = 0;
    // What the pass found.
    unsigned threads_run = 0;  // the threads that read the table: 1 when it was read in one
    int found = -1;     // the slot of the entry named `name`, or -1
    mhead record{};     // its record
    mhead previous{};   // the record of the slot before it (slot 0: unused)
    mhead next{};       // the record of the slot after it (the last slot: unused)
    y8fs_space_search space;
    y8fs_table_counts counts;  // of the records checked
};

// Reads the table of `volume` (opened without it) piece by piece and does
// what `pass` asks. 0, or -1 after the message of y8fs_read_piece.
[[nodiscard]] int y8fs_pass_table(const y8fs_volume& volume, const char* path, y8fs_table_pass& pass);

// y8fs_findspace after a pass that searched: the same slot, run and
// messages. On a table whose runs are not apart (a volume unsafe to write)
// the table is read whole to try the other fits as y8fs_findspace does.
[[nodiscard]] int y8fs_findspace_after(const y8fs_volume* volume, const char* path, const y8fs_table_pass& pass,
                                       std::uint32_t* start);

// y8fs_update_mhead on a handle opened without its table: the same writes.
[[nodiscard]] int y8fs_record_entry(y8fs_volume* volume, const mhead& record, int index);

// The delete of y8fs_erase_slot of the entry a pass found by name, on a
// handle opened without its table: the same writes. 0, or -1 after a message.
[[nodiscard]] int y8fs_erase_found(y8fs_volume* volume, const y8fs_table_pass& pass);

// Opens the volume as y8fs_open_for_check does, without the table.
[[nodiscard]] y8fs_volume* y8fs_open_for_check_without_table(const char* path, y8fs_kind kind,
                                                             std::vector<y8fs_problem>& problems);

// y8fs_check_volume, then y8fs_check_data when `read_data`, of a volume
// opened by y8fs_open_for_check_without_table, reading the table in pieces:
// the same problems in the same order; `counts` of the records read. 0, or
// -1 after a message when the medium's size cannot be had or a table
// sector cannot be read (the message of y8fs_load).
[[nodiscard]] int y8fs_check_in_pieces(const y8fs_volume& volume, const char* path, bool read_data,
                                       std::vector<y8fs_problem>& problems, y8fs_table_counts& counts);

// --- entries by slot, and object data through descriptors ---------------------
//
// What a program needs that addresses entries by slot rather than by name
// (names may repeat on a damaged volume) and moves object data between the
// medium and a descriptor. Like the table routines, every change is on the
// medium (fsync) before the routine reports success, and needs a handle
// opened for writing.

// Deletes the live entry in slot `index` as volerase deletes by name: the
// last slot in use leaves the table, any other is marked deleted and widened
// to reach its successor's start. On a partition volume, free sectors that a
// replacement in place left before the run (after the previous slot's run)
// join the deleted run, or go back to the append point with the last slot.
// 0, or -1 after a message.
[[nodiscard]] int y8fs_erase_slot(y8fs_volume* volume, int index);

// Gives the live entry in slot `index` the name `name` (at most 63 bytes).
// With `replaced` a live slot other than `index`, that entry is deleted as
// well: when both slots share a table sector in one write, otherwise the
// rename first, its slot recording the replaced entry as y8fs_replace does,
// so that an interruption never loses the replaced name's object without
// the renamed one taking its place, and a repair finishes the rename.
// 0, or -1 after a message.
[[nodiscard]] int y8fs_rename(y8fs_volume* volume, int index, const char* name, int replaced);

// Chooses where the replacement of live slot `old` by an object of
// `sectors` sectors goes: slot `old` itself when free sectors next to its
// run can take the new run so that the slot is rewritten in place (see
// y8fs_replace), else a deleted slot of its table sector that fits (the
// best fit), else as y8fs_findspace chooses; for a volume that checks
// clean. Stores the run's first
// sector in `start` and returns the slot, or -1 after a message.
[[nodiscard]] int y8fs_replace_space(const y8fs_volume* volume, int old, std::uint32_t sectors,
                                     std::uint32_t* start);

// Records `record` in slot `index` (as y8fs_replace_space chose it, with the
// data already on the medium) and deletes the live entry in slot `old`: the
// replacement of one object by another. With `index` equal to `old`, the
// slot is rewritten in place in one synced sector write, the append point
// moved before it for a run beyond it and back after it, a deleted
// neighbour resized to keep the gaps covered: every state between shows
// the old entry or the new one and passes the checker. When the new slot is
// a deleted one in the same table sector as `old`, both change in one
// write, as sound. Otherwise the new entry is recorded first and the old
// one deleted after, so that an interruption leaves at least one of the
// two, never neither (between the two writes: both, under one name); the
// new entry's slot then records the old entry (y8fs_format.h, replaced), by
// which a repair finishes the replacement. The new entry's `created` is
// made later than the old one's (at least the old one's + 1), or equal to
// it at the range's last second, never earlier. 0, or -1 after a message.
[[nodiscard]] int y8fs_replace(y8fs_volume* volume, int old, const mhead& record, int index);

// How a store, or a step of it, ended.
enum class y8fs_store_outcome : std::uint8_t {
    done,          // the step, or the whole store, is done
    input_short,   // the data ended early: `read` says how much arrived
    data_failed,   // a check of the run, a write or the sync failed, reported, with errno set
    entry_failed,  // the entry could not be recorded, reported
};

// One object stored: its data onto its run, a sync, then its entry, in that
// order, so that no state a power cut leaves has an entry that points at
// data not on the medium. The caller fills in what is above the line; the
// store keeps the rest.
struct y8fs_store_job {
    int in = -1;                // the data
    bool positioned = false;    // read by pread from byte `from` on (a file, which the kernel may
                                // copy itself), else at the descriptor's own position (a pipe serves)
    std::uint64_t from = 0;
    std::uint64_t bytes = 0;    // the last sector of the run is filled with zeros
    std::uint32_t start = 0;    // the run's first sector
    mhead record{};             // the new entry; its start is set to `start`
    int slot = -1;              // its slot: from y8fs_findspace, y8fs_findspace_after or y8fs_replace_space
    int replaces = -1;          // the live slot whose entry it replaces, as y8fs_replace does; -1: none
    bool with_table = true;     // the handle's records are kept in step (a handle opened with its table)
    bool on_run = false;        // the caller has written the data onto the run itself (`in` unused):
                                // only the zeros after it in its last sector and the sync remain
    // ---
    std::uint64_t copied = 0;   // the bytes on the run so far
    std::uint64_t read = 0;     // input_short: the bytes that did arrive
    bool begun = false;         // the run is checked and the kernel's copy tried
    bool synced = false;        // the data is on the medium
    std::vector<std::uint8_t> buffer;
};

// The next step of the job's data: up to `most` bytes more (whole sectors,
// in transfers of at most y8fs::transfer_size) copied onto the run; once all
// are, the sync. The run must lie inside MaxSectors (else ENOSPC) and is
// checked at the first step, before anything is written. A positioned input
// is first offered to the kernel's copy, which takes it whole; it ending
// early is reported as a read failure (EIO), a stream's end is the caller's
// to name. done (with job.synced set once the sync is made), or the failure.
[[nodiscard]] y8fs_store_outcome y8fs_store_run(y8fs_volume* volume, y8fs_store_job& job, std::uint64_t most);

// Records the entry of a job whose data is synced: into a new or deleted
// slot (y8fs_update_mhead, or y8fs_record_entry on a handle without its
// table), or in place of `replaces` (y8fs_replace). done or entry_failed.
[[nodiscard]] y8fs_store_outcome y8fs_store_entry(y8fs_volume* volume, y8fs_store_job& job);

// The whole store: y8fs_store_run to the sync, then y8fs_store_entry.
[[nodiscard]] y8fs_store_outcome y8fs_store(y8fs_volume* volume, y8fs_store_job& job);

// Starts putting on the medium the `bytes` bytes from byte `offset` on that
// a caller has written onto a run itself (an `on_run` job's data), without
// waiting for them: the store's sync then has that much less to wait for.
// Nothing is promised until that sync.
void y8fs_start_writeback(const y8fs_volume* volume, std::uint64_t offset, std::uint64_t bytes);

// Reads into `bytes` the medium's bytes from byte `offset` on (positioned:
// the descriptor's position and y8fs_buf are left alone). The number of bytes read,
// fewer at the medium's end; -1 with errno set on a read error.
[[nodiscard]] std::int64_t y8fs_read_at(const y8fs_volume* volume, std::uint64_t offset,
                                        std::span<std::uint8_t> bytes);

// --- owning a volume, and opening one for writing -------------------------------

// Closes a handle with y8fs_close; a failure has been reported by
// y8fs_close itself and leaves the volume to the end of the process.
struct y8fs_closer {
    void operator()(y8fs_volume* volume) const noexcept { (void)y8fs_close(volume); }
};

// An open volume that is closed on every path out of its scope.
using y8fs_handle = std::unique_ptr<y8fs_volume, y8fs_closer>;

// Closes the volume now, for a caller that reports a failed close: 0, or -1
// after y8fs_close's message, the volume then left to the end of the
// process (it is not closed a second time). The handle is empty after.
[[nodiscard]] inline int y8fs_close(y8fs_handle& volume) {
    if (volume == nullptr) return 0;
    const int closed = y8fs_close(volume.get());
    (void)volume.release();
    return closed;
}

// Which problems of its table keep a writer from a volume.
enum class y8fs_write_rule : std::uint8_t {
    unsafe,  // a problem that makes writing unsafe (y8fs_problem::unsafe)
    sound,   // any problem: a writer whose changes assume a table that checks clean
};

// Why a volume was not opened for writing.
enum class y8fs_refusal : std::uint8_t {
    none,        // open for writing
    not_opened,  // the medium could not be opened or its table read, or it is no Y8_FS volume (after the library's message)
    floppy,      // a floppy volume: the floppy tools keep other rules for its table and content lengths
    damaged,     // its table check found a problem that the rule refuses: `problem`
};

// What y8fs_open_for_writing came to.
struct y8fs_writable {
    y8fs_handle volume;  // open under an exclusive lock when nothing refused it; empty otherwise
    y8fs_refusal refused = y8fs_refusal::not_opened;
    y8fs_problem problem{};  // damaged: the first problem that the rule refuses
};

// The one open of a volume for writing: opens and locks the medium at
// `path` for reading and writing, and refuses (closing it again) a floppy
// volume and a volume whose table check (y8fs_table_problems' rules) finds
// a problem that `rule` refuses. Without `pass`, the table is loaded whole
// as y8fs_open_volume loads it. With `pass`, the handle has no records
// (y8fs_open_without_table, CurObjects trusted as it stands) and the check
// is made in one y8fs_pass_table that also does what `pass` asks (its
// `problems` are the check's own); a table that cannot be read is
// not_opened. Prints only the library's own messages of a failed open or
// read: the refusal is the caller's to tell.
[[nodiscard]] y8fs_writable y8fs_open_for_writing(const char* path, y8fs_kind kind, y8fs_write_rule rule,
                                                  y8fs_table_pass* pass = nullptr);

// y8fs_open_for_writing of the medium that `where` names (its kind, a
// window of the path, or memory); `where.readonly`, `.table` and `.trust`
// are the open's own.
[[nodiscard]] y8fs_writable y8fs_open_for_writing(const char* path, const y8fs_open_options& where,
                                                  y8fs_write_rule rule, y8fs_table_pass* pass = nullptr);

// --- compaction -----------------------------------------------------------------

// What a compaction of a partition volume does, or did: the live runs it
// moves down (and their sectors), the deleted slots it drops, and the one
// free run it leaves at the append point. Objects that lie where no free
// space outside their own run lets them move are left in place.
struct y8fs_compact_plan {
    std::uint32_t live = 0;          // live entries
    std::uint32_t moves = 0;         // of them, those whose run moves
    std::uint64_t moved_sectors = 0; // the sectors of those runs
    std::uint32_t bounces = 0;       // of the moves, those that pass by the append area first
    std::uint32_t dropped = 0;       // deleted slots that leave the table
    std::uint32_t left = 0;          // live runs that cannot move and keep a gap before them
    std::uint32_t free_start = 0;    // the free run at the append point afterwards: its first sector
    std::uint64_t free_sectors = 0;  // and its length up to MaxSectors
};

// The plan of y8fs_compact for the handle's table, which it leaves alone.
[[nodiscard]] y8fs_compact_plan y8fs_plan_compact(const y8fs_volume& volume);

// Moves every live run down so that the free space lies in one run at the
// append point, and drops the deleted slots so that the table holds only the
// live entries in their order, on a volume that checks clean and is open for
// writing with its table. Runs move in batches: those that follow one
// another and fit below the first are copied into free sectors no entry
// points to, with one sync; their entries are then rewritten a table sector
// at a time from the lowest, each synced, every sector written keeping the
// table in data order with the sectors not yet written (an entry whose old
// slot lies in a later sector records it, which a repair cut short deletes),
// and the old slots beyond are deleted in place under one sync. A cut at any
// write leaves each live object readable through an entry and a repair that
// gives up nothing completes the volume. A floppy volume keeps the floppy's
// rules: its runs move down in the order of their starts, each entry
// rewritten in its slot, the deleted slots are emptied (those after the last
// live one dropped) and FirstAvail comes down. `done` receives what was done
// so far. 0, or -1 after a message.
[[nodiscard]] int y8fs_compact(y8fs_volume* volume, y8fs_compact_plan& done);

// A compaction made a step at a time, so that a caller can show how far it
// has come: y8fs_compact is the steps from a fresh walk to the end.
struct y8fs_compact_walk {
    bool begun = false;
    bool finished = false;        // the table ends with the last live entry
    std::uint32_t slot = 0;       // the next slot to look at
    std::uint32_t packed = 0;     // the slots packed so far
    std::uint64_t floor = 0;      // where their runs end
    std::uint32_t before = 0;     // CurObjects when the walk began
    y8fs_compact_plan done;       // what was done so far
};

// The sectors a step moves, at most (but a run larger than that): 32 MiB,
// a step of the progress line.
inline constexpr std::uint64_t y8fs_compact_step_sectors = std::uint64_t{32} << 11;

// The next step of y8fs_compact's walk, moving up to `most` sectors (and
// at least one run), or the last step: the counters that drop the deleted
// slots. `walk.done` tells what was done so far; 0, or -1 after a message.
[[nodiscard]] int y8fs_compact_step(y8fs_volume* volume, y8fs_compact_walk& walk, std::uint64_t most);

// --- free space -----------------------------------------------------------------

// The free sectors of a volume as new objects find them: all of them, and
// the most that one new object can take (a deleted slot's run, which a
// partition volume reuses, or the run from FirstAvail to MaxSectors while
// the table has a free slot). Every object being one run, the two differ
// on a volume that has lived a while: the compaction makes them one.
struct y8fs_free_space {
    std::uint64_t total = 0;
    std::uint64_t largest = 0;
    std::uint64_t slots = 0;  // slots a new object may take: deleted ones and those from CurObjects on
};

// Adds the deleted runs of `records`, the slots in use in a row (a
// floppy's deleted runs are never reused and count for nothing).
void y8fs_add_free_runs(y8fs_free_space& free, y8fs_records records, bool floppy);
void y8fs_add_free_runs(y8fs_free_space& free, std::span<const mhead> records, bool floppy);
// Adds the append run of `counters`, after every record has been added.
void y8fs_end_free_runs(y8fs_free_space& free, const y8fs_counters& counters);
// Both over the whole table, read in pieces (the handle's records, if it
// holds them). 0, or -1 after the message of y8fs_read_piece naming `path`.
[[nodiscard]] int y8fs_free_space_of(const y8fs_volume& volume, const char* path, y8fs_free_space& free);

// --- resizing -------------------------------------------------------------------

// Sets MaxSectors of a partition volume open for writing to `sectors`: no
// more than the medium holds (after an image file or partition has grown),
// no less than where the table and the runs end (FirstAvail). What does not
// fit is refused before any write; the change is one synced write of the
// counters. 0, or -1 after a message.
[[nodiscard]] int y8fs_resize(y8fs_volume* volume, std::uint64_t sectors);

// The least MaxSectors of the volume: where its table and its runs end
// (the larger of the table's end and FirstAvail).
[[nodiscard]] std::uint64_t y8fs_least_sectors(const y8fs_volume& volume);

// Cuts the image file of a volume open for writing to its MaxSectors (set
// first, by y8fs_resize), synced; an image no longer than that is left as
// it is. A medium that is no regular file is refused. 0, or -1 after a
// message.
[[nodiscard]] int y8fs_cut_image(y8fs_volume* volume);

// Sets MaxObjects of a partition volume that checks clean and is open for
// writing with its table to `slots`: down to no fewer than the slots in use
// (one counters write), or up, the runs that lie where the table grows
// moved out of its way, each as a compaction moves one (copied into free
// sectors no entry points to, synced, its entry rewritten in one synced
// sector write): every live run first to the end of the volume, from the
// last entry down, then the counters with the new table, then a
// compaction. What cannot fit (the table and the objects beyond
// MaxSectors, or too little room after the append point to move them
// through) is refused before any write. 0, or -1 after a message.
[[nodiscard]] int y8fs_set_slots(y8fs_volume* volume, std::uint32_t slots);
