// The volume library's handle of an open volume: its open and close, its
// accessors, the block routines, the messages and the library's failures.
// The table operations are in y8fs_table.h, check and repair in
// y8fs_check.h; y8fs.h holds all three.
//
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

// A byte-range lock of the open file `fd`'s description (exclusive or
// shared) on `length` bytes from `offset` (0: to the end, however far it
// grows), never waited for: held by the description, so that two opens in
// one process exclude each other as two processes do. The lock of a window
// of a medium, beside the shared y8fs_lock_medium of the whole file. 0; -1
// with errno EWOULDBLOCK when another holds a lock in the way; 1 when the
// file takes no such lock (the whole file's lock then stands alone).
[[nodiscard]] int y8fs_lock_range(int fd, bool exclusive, std::uint64_t offset, std::uint64_t length);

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
    y8fs_kind kind = y8fs_kind::image;  // what the path names
    std::optional<y8fs_window> window;  // the volume is this window of the file or device
    y8fs_memory* memory = nullptr;      // the medium is this memory (the path only names it)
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
[[nodiscard]] int y8fs_read_piece(const y8fs_volume& volume, const char* path, std::uint32_t first, y8fs_piece& piece);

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
[[nodiscard]] int y8fs_read_slots(const y8fs_volume& volume, const char* path, std::uint32_t first, y8fs_slots& piece);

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
[[nodiscard]] bool y8fs_volume_place(const y8fs_volume& volume, std::uint64_t offset, int* fd, std::uint64_t* position);

// --- showing what a volume holds ----------------------------------------------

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
    resize_floppy,
    resize_beyond_medium,
    resize_below_contents,
    open_curobjects_of_exceeds_maxobjects_the,
    open_the_records_of_curobjects_of,
    open_could_not_get_the_size,
    open_could_not_open_for_reading,
    open_could_not_read_1st_block,
    open_signature_wrong_on_begins_with,
    open_version_wrong,
    open_colud_not_read_sector,
    read_blocks_the_medium_ends_before_the,
    set_slots_a_floppy_volume_keeps_the,
    set_slots_slots_do_not_hold_the,
    set_slots_a_table_of_slots_ends,
    set_slots_the_objects_in_the_way,
    set_slots_run_cannot_come_back,
    init_could_not_get_the_size,
    init_could_not_open,
    init_could_not_read_1st_block,
    init_1st_sector_not_zeroed,
    init_object_table_does_not_fit,
    open_not_a_block_device,
    open_can_t_access,
    open_must_be_in_the_dev,
    open_not_a_disk_partition,
    open_not_a_regular_file,
    open_the_offset_in_is_not,
    open_the_window_of_bytes_at,
    open_holds_no_partition_table_for,
    open_the_partition_table_of_is,
    open_could_not_read_the_partition,
    open_is_itself_a_y8_fs,
    open_partition_of_is_an_extended,
    open_partition_of_runs_past_the,
    open_partition_of_holds_no_whole,
    open_has_no_partition_its_table,
    open_for_the_offset_and_the,
    open_runs_past_the_end_of,
    open_is_a_whole_disk_with,
    partition_list_row,
    partition_list_empty,
    open_name_one_with_partition_n,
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
    "y8fs_resize: a floppy volume keeps the size of its disk\n",
    "y8fs_resize: %" PRIu64 " sectors do not fit: the medium holds %" PRIu64 "\n",
    "y8fs_resize: %" PRIu64 " sectors do not fit: the table and the objects take %" PRIu64 "\n",
    "y8fs_open: CurObjects %" PRIu32 " of %s exceeds MaxObjects %" PRIu32 ": the table is not read\n",
    "y8fs_open: the records of CurObjects %" PRIu32 " of %s would end at sector %" PRIu64
    ", beyond the medium's %" PRIu64 " sectors: the table is not read\n",
    "y8fs_open: Could not get the size of %s (%s)\n",
    "y8fs_open: Could not open (%s) for reading%s\n",
    "y8fs_open: Could not read 1st block (%s)\n",
    "y8fs_open: Signature wrong on %s (begins with %.2x %.2x %.2x %.2x)\n",
    "y8fs_open: version wrong on %s (%.*s)\n",
    "y8fs_open: Colud not read sector #%" PRIu64 " (%s)\n",
    "y8fs_read_blocks: the medium ends before the sectors asked for\n",
    "y8fs_set_slots: a floppy volume keeps the table of its creator\n",
    "y8fs_set_slots: %" PRIu32 " slots do not hold the %" PRIu32 " in use (\"volcompact\" drops the deleted ones)\n",
    "y8fs_set_slots: a table of %" PRIu32 " slots ends at %" PRIu64 ", and the objects take %" PRIu64
    " sectors more: the volume has %" PRIu64 "\n",
    "y8fs_set_slots: the objects in the way take %" PRIu64 " sectors, and %" PRIu64
    " lie free after the append point: grow the volume first\n",
    "y8fs_set_slots: <%.*s> of %" PRIu32 " sectors cannot come back down through the %" PRIu64
    " sectors left free: grow the volume first\n",
    "y8fs_init: Could not get the size of %s (%s)\n",
    "y8fs_init: Could not open (%s)\n",
    "y8fs_init: Could not read 1st block (%s)\n",
    "y8fs_init: 1st sector not zeroed! (%s)\n",
    "y8fs_init: object table does not fit on %s (FirstAvail %" PRIu32 " > MaxSectors %" PRIu32 ")\n",
    "y8fs_open: Not a block device (%s)\n",
    "y8fs_open: Can't access %s\n",
    "y8fs_open: %s must be in the /dev/ directory!\n",
    "y8fs_open: Not a disk partition! %s\n",
    "y8fs_open: Not a regular file (%s)\n",
    "y8fs_open: the offset %" PRIu64 " in %s is not a multiple of %zu\n",
    "y8fs_open: the window of %" PRIu64 " bytes at byte %" PRIu64 " lies beyond the end of %s (%" PRIu64 " bytes)\n",
    "y8fs_open: %s holds no partition table (for a volume at an offset, give --offset)\n",
    "y8fs_open: the partition table of %s is damaged: %s\n",
    "y8fs_open: could not read the partition table of %s (%s)\n",
    "y8fs_open: %s is itself a Y8_FS volume: name it without --partition\n",
    "y8fs_open: partition %" PRIu32
    " of %s is an extended partition, which holds the "
    "logical ones (5 on), not a volume\n",
    "y8fs_open: partition %" PRIu32 " of %s runs past the end of the image (bytes %" PRIu64 " to %" PRIu64
    " of %" PRIu64 ")\n",
    "y8fs_open: partition %" PRIu32 " of %s holds no whole sector\n",
    "y8fs_open: %s has no partition %" PRIu32 " (its %s table holds %s)\n",
    "y8fs_open: %s for %s: the offset and the length must be multiples of 512\n",
    "y8fs_open: %s runs past the end of %s (%" PRIu64 " bytes)\n",
    "y8fs_open: %s is a whole disk with a %s partition table:\n",
    "  partition %" PRIu32 ": start %" PRIu64 ", %" PRIu64 " bytes, type %s%s\n",
    "  (no partitions)\n",
    "y8fs_open: %s; name one with --partition N after -i %s\n",
};
static_assert(std::size(y8fs_error_texts) == static_cast<std::size_t>(y8fs_error::open_name_one_with_partition_n) + 1);

[[nodiscard]] constexpr const char* y8fs_error_text(y8fs_error error) {
    return y8fs_error_texts[static_cast<std::size_t>(error)];
}

// Allocation with its failure reported: nullptr after a message, the
// block untouched where safrealloc cannot resize it. A zero size is a
// failure too.
[[nodiscard]] void* safalloc(std::size_t size);
[[nodiscard]] void* safrealloc(void* block, std::size_t size);

// --- volume creation ---------------------------------------------------------

// Writes an empty volume's first sector on the blank partition at `path`:
// room for `max_objects` entries after System16 and System32 areas of the
// low bytes of `sys16` and `sys32` sectors. Refuses a partition whose first
// sector holds any non-zero byte, or whose size cannot hold the table, and
// then writes nothing. Opens, locks and closes the device itself. 0 or -1.
[[nodiscard]] int y8fs_init(const char* path, std::uint32_t max_objects, int sys16, int sys32);

// y8fs_init on a medium of either kind; an image's size is its length in
// whole sectors, with the same limits as a partition's.
[[nodiscard]] int y8fs_init_medium(const char* path, y8fs_kind kind, std::uint32_t max_objects, int sys16, int sys32);

// y8fs_init on the medium that `where` names as y8fs_open would open it (its
// kind, a window of the path, or memory); `where.readonly` is not asked.
[[nodiscard]] int y8fs_init_volume(const char* path, const y8fs_open_options& where, std::uint32_t max_objects,
                                   int sys16, int sys32);

// --- owning a volume -----------------------------------------------------------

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
