// The one seam between the volume library and its medium: a record of the
// medium's kind and state, and the free routines that open, transfer to and
// from, and close it. Every transfer of the library to and from a volume
// goes through these routines, and nothing above them knows the kind.
//
// Kinds:
// - file: an image file or a block device, open on a descriptor, locked for
//   its life (and, for a loop device, the image file behind it too);
// - window: the bytes [offset, offset + length) of a file or device (a
//   partition inside a disk image): every transfer is offset by it and
//   bounded by it, and only the window's bytes are locked;
// - memory: a buffer of the caller's (y8fs_memory), with a plan of faults
//   to come and a log of what reached it, for tests.
//
// Contract, as every caller relies on it:
// - Transfers are positioned: any number of them may run at once on one
//   medium (the position API of y8fs.h keeps its own position).
// - A read continues after short reads; fewer bytes than asked for come back
//   only at the medium's end.
// - A write is all or nothing to its caller: false means some of its bytes
//   may have reached the medium and some not. A write beyond a window's end
//   fails (ENOSPC) with nothing written.
// - A write that succeeded is sure to be on the medium only after a sync.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "y8fs_window.h"

// What a volume's path names: a disk partition's block device under /dev/,
// or an image file, a regular file that holds the whole medium.
enum class y8fs_kind : std::uint8_t { device, image };

// One write that reached a memory medium (of a torn one, the part that did).
struct y8fs_memory_write {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// A medium held in memory: its bytes, the faults to come and the log of
// what reached it. Faults are counted in transfers of each kind from the
// last reset (y8fs_memory_reset); 0 names none. Reads may be counted from
// threads side by side; writes and syncs come from one thread at a time.
struct y8fs_memory {
    std::vector<std::uint8_t> bytes;  // the medium: its size is the medium's size

    std::size_t fail_read = 0;       // this read fails (EIO), nothing read
    std::size_t fail_write = 0;      // this write fails (EIO), nothing written
    std::size_t tear_write = 0;      // this write reaches the medium in part only, then fails (EIO)
    std::uint64_t torn_sectors = 0;  // how many of its first sectors reach it
    std::size_t fail_sync = 0;       // this sync fails (EIO)
    std::size_t reads = 0;           // the transfers so far
    std::size_t writes = 0;
    std::size_t syncs = 0;

    // The writes between syncs: epochs[i] those before sync i, the last
    // epoch those after the last sync (often none). Never empty.
    std::vector<std::vector<y8fs_memory_write>> epochs{1};

    // The locks of the media open on it, as a file's: readers share, a
    // writer holds it alone.
    std::size_t readers = 0;
    bool writer = false;
};

// Forgets the faults, the counts and the log; the bytes stay.
void y8fs_memory_reset(y8fs_memory& memory);

enum class y8fs_medium_kind : std::uint8_t { none, file, window, memory };

// An open medium. Plain data: a copy names the same medium, and exactly one
// copy is closed.
struct y8fs_medium {
    y8fs_medium_kind kind = y8fs_medium_kind::none;
    int fd = -1;                    // file, window: the open file or device
    int image = -1;                 // file: a loop device's image file, which holds its lock; else -1
    std::uint64_t offset = 0;       // window: its first byte on the file or device
    std::uint64_t length = 0;       // window: its length in bytes
    y8fs_memory* memory = nullptr;  // memory: the caller's, which outlives the medium
    std::uint8_t memory_lock = 0;   // memory: 1 shared, 2 exclusive, 0 none taken
    std::uint64_t position = 0;     // the position API's position, in bytes
};

// Opens and locks the medium at `path` without waiting: shared when
// `readonly` is non-zero, exclusive otherwise. A device must be a listed
// disk partition under /dev/ (or /dev/fd0, /dev/fd1); an image must exist
// and be a regular file (it is never created, grown or truncated). With a
// `window` (not null), only its bytes are the medium and only they are
// locked (a byte-range lock), so that volumes in two windows of one file are
// opened side by side, while a holder of the whole file and a holder of a
// window exclude each other as two holders of one window do. `size_kb`, when
// not null, receives a partition's size in 1 KiB blocks from
// /proc/partitions (left as it is for the floppy drives and images). True,
// or false after a message with nothing left open.
[[nodiscard]] bool y8fs_medium_open(y8fs_medium& medium, const char* path, y8fs_kind kind, std::uint8_t readonly,
                                    const y8fs_window* window, long* size_kb = nullptr);

// The medium of a descriptor opened elsewhere, taken over unlocked: closing
// the medium closes it.
[[nodiscard]] y8fs_medium y8fs_medium_of_fd(int fd);

// The medium of `memory`, which must outlive it, taken unlocked.
[[nodiscard]] y8fs_medium y8fs_medium_of_memory(y8fs_memory& memory);

// The medium of `memory`, locked as y8fs_medium_open locks a file (shared
// when `readonly` is non-zero). False after the message that `path` (its
// name in messages) is locked.
[[nodiscard]] bool y8fs_medium_open_memory(y8fs_medium& medium, y8fs_memory& memory, std::uint8_t readonly,
                                           const char* path);

// Closes the descriptors of the medium, which releases its locks with them,
// and leaves it of no kind. 0, or -1 after the "y8fs_close - closing unit"
// report; the medium is closed either way.
int y8fs_medium_close(y8fs_medium& medium);

// Closes a medium with y8fs_medium_close when it goes out of scope.
struct y8fs_medium_holder {
    y8fs_medium medium;

    y8fs_medium_holder() = default;
    y8fs_medium_holder(const y8fs_medium_holder&) = delete;
    y8fs_medium_holder& operator=(const y8fs_medium_holder&) = delete;
    ~y8fs_medium_holder() {
        if (medium.kind != y8fs_medium_kind::none) (void)y8fs_medium_close(medium);
    }
};

// Reads into `bytes` from byte `offset` of the medium. The number of bytes
// read, fewer only at the medium's end; -1 with errno set when a read fails.
[[nodiscard]] std::int64_t y8fs_medium_read(const y8fs_medium& medium, std::uint64_t offset,
                                            std::span<std::uint8_t> bytes);

// y8fs_medium_read of bytes that the system holds in memory already: -1
// with errno EAGAIN, and no wait for the medium, when some of them would
// have to be read from it; of a block device, without starting to read
// them either. A medium of which the system cannot tell is read as
// y8fs_medium_read reads it. For readers side by side, which on a disk that
// must seek between them would be slower than one.
[[nodiscard]] std::int64_t y8fs_medium_read_held(const y8fs_medium& medium, std::uint64_t offset,
                                                 std::span<std::uint8_t> bytes);

// Writes all of `bytes` at byte `offset`. True when every byte was written;
// otherwise false with errno set (ENOSPC for a write that took nothing).
[[nodiscard]] bool y8fs_medium_write(const y8fs_medium& medium, std::uint64_t offset,
                                     std::span<const std::uint8_t> bytes);

// Puts every write made before it on the medium. 0, or -1 with errno set.
[[nodiscard]] int y8fs_medium_sync(const y8fs_medium& medium);

// The medium's size in bytes: an image file's length, a block device's
// size, a window's length, a memory medium's bytes. -1 with errno set when
// it cannot be had (EINVAL for a descriptor of anything else).
[[nodiscard]] std::int64_t y8fs_medium_size(const y8fs_medium& medium);

// The size of the open medium in whole sectors (rounded down); -1 when it
// cannot be had, errno set.
[[nodiscard]] std::int64_t y8fs_medium_sectors(const y8fs_medium& medium);

// Starts putting the `bytes` bytes written from byte `offset` on onto the
// medium, without waiting for them: only a hint, so that a later sync has
// less to wait for (nothing for a medium held in memory). Nothing is
// promised until that sync.
void y8fs_medium_start_writeback(const y8fs_medium& medium, std::uint64_t offset, std::uint64_t bytes);

// Shortens the medium to `bytes` bytes where it is an image file (or
// memory) longer than that: 1 when cut, 0 when it is left as it is (a
// device, a window of a file, a medium no longer), -1 with errno set when
// the cut fails.
[[nodiscard]] int y8fs_medium_cut(const y8fs_medium& medium, std::uint64_t bytes);

// Copies `bytes` bytes from byte `from` of the file `in` to byte `to` of
// the medium inside the kernel, without moving them through this process.
// 1 when done; 0 when that is not available for these two (a device, a
// pipe, another file system's limits, a memory medium) and nothing was
// written, for the caller to copy through its own buffers; -1 on a failure
// with errno set (EIO for an input that ends early).
[[nodiscard]] int y8fs_medium_copy_in(int in, std::uint64_t from, const y8fs_medium& medium, std::uint64_t to,
                                      std::uint64_t bytes);

// Where byte `offset` of the medium lies for the system's splice: the
// descriptor in `fd` and the byte on it in `position`. False (nothing set)
// for a medium with no descriptor (memory), which is read through buffers.
[[nodiscard]] bool y8fs_medium_splice_source(const y8fs_medium& medium, std::uint64_t offset, int* fd,
                                             std::uint64_t* position);

// Whether the medium is a block device (or a window of one).
[[nodiscard]] bool y8fs_medium_is_device(const y8fs_medium& medium);
