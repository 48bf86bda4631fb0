// The volume library's table operations: finding, storing, erasing,
// renaming and replacing entries, their content, the writers' table in
// pieces, compaction, free space and resizing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "y8fs_check.h"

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
[[nodiscard]] std::int64_t y8fs_frame_sector(const y8fs_volume* volume, std::uint32_t index, std::uint32_t frame);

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

// Checks the object file at `path` with y8fs_read_objfile_head. Stores the header's `created`; with `record` given,
// also the header's record and, in `fd`, the descriptor left open at the first data block, which the caller closes. The
// object's name, valid until the next call, or nullptr after a message with the file closed.
[[nodiscard]] const char* y8fs_check_file(const char* path, std::int32_t* created, mhead* record, int* fd);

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
    std::uint32_t sectors = 0;               // the run asked for
    std::uint32_t next = 0;                  // the slot of the next record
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
    int found = -1;            // the slot of the entry named `name`, or -1
    mhead record{};            // its record
    mhead previous{};          // the record of the slot before it (slot 0: unused)
    mhead next{};              // the record of the slot after it (the last slot: unused)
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
[[nodiscard]] int y8fs_replace_space(const y8fs_volume* volume, int old, std::uint32_t sectors, std::uint32_t* start);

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
    int in = -1;              // the data
    bool positioned = false;  // read by pread from byte `from` on (a file, which the kernel may
                              // copy itself), else at the descriptor's own position (a pipe serves)
    std::uint64_t from = 0;
    std::uint64_t bytes = 0;  // the last sector of the run is filled with zeros
    std::uint32_t start = 0;  // the run's first sector
    mhead record{};           // the new entry; its start is set to `start`
    int slot = -1;            // its slot: from y8fs_findspace, y8fs_findspace_after or y8fs_replace_space
    int replaces = -1;        // the live slot whose entry it replaces, as y8fs_replace does; -1: none
    bool with_table = true;   // the handle's records are kept in step (a handle opened with its table)
    bool on_run = false;      // the caller has written the data onto the run itself (`in` unused):
                              // only the zeros after it in its last sector and the sync remain
    // ---
    std::uint64_t copied = 0;  // the bytes on the run so far
    std::uint64_t read = 0;    // input_short: the bytes that did arrive
    bool begun = false;        // the run is checked and the kernel's copy tried
    bool synced = false;       // the data is on the medium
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
[[nodiscard]] std::int64_t y8fs_read_at(const y8fs_volume* volume, std::uint64_t offset, std::span<std::uint8_t> bytes);

// --- opening a volume for writing -----------------------------------------------

// Which problems of its table keep a writer from a volume.
enum class y8fs_write_rule : std::uint8_t {
    unsafe,  // a problem that makes writing unsafe (y8fs_problem::unsafe)
    sound,   // any problem: a writer whose changes assume a table that checks clean
};

// Why a volume was not opened for writing.
enum class y8fs_refusal : std::uint8_t {
    none,        // open for writing
    not_opened,  // the medium could not be opened or its table read, or it is no Y8_FS volume (after the library's
                 // message)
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
    std::uint32_t live = 0;           // live entries
    std::uint32_t moves = 0;          // of them, those whose run moves
    std::uint64_t moved_sectors = 0;  // the sectors of those runs
    std::uint32_t bounces = 0;        // of the moves, those that pass by the append area first
    std::uint32_t dropped = 0;        // deleted slots that leave the table
    std::uint32_t left = 0;           // live runs that cannot move and keep a gap before them
    std::uint32_t free_start = 0;     // the free run at the append point afterwards: its first sector
    std::uint64_t free_sectors = 0;   // and its length up to MaxSectors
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
    bool finished = false;     // the table ends with the last live entry
    std::uint32_t slot = 0;    // the next slot to look at
    std::uint32_t packed = 0;  // the slots packed so far
    std::uint64_t floor = 0;   // where their runs end
    std::uint32_t before = 0;  // CurObjects when the walk began
    y8fs_compact_plan done;    // what was done so far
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
