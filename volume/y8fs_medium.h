// The one seam between the volume library and its medium: every transfer of
// the library to and from a volume's image file or block device goes
// through these free functions, keyed by the medium's descriptor, and
// nothing above them knows what provides them.
//
// The seam is bound at link time. The library the programs link (y8fs)
// carries the real medium (medium_linux.cpp: pread, pwrite, fsync, the size
// of a file or block device, copy_file_range); a test build links the
// library's core (y8fs_core) and the memory device of the test harness,
// which can fail a transfer, tear a write and record every write and sync,
// and passes any other descriptor through to the system.
//
// Contract, as every caller relies on it:
// - Transfers are positioned: the descriptor's position is neither used nor
//   moved, so that any number of them may run at once on one descriptor.
// - A read continues after short reads; fewer bytes than asked for come back
//   only at the medium's end.
// - A write is all or nothing to its caller: false means some of its bytes
//   may have reached the medium and some not.
// - A write that succeeded is sure to be on the medium only after a sync.
#pragma once

#include <cstdint>
#include <span>

// Reads into `bytes` from byte `offset` of the medium open on `fd`. The
// number of bytes read, fewer only at the medium's end; -1 with errno set
// when a read fails.
[[nodiscard]] std::int64_t y8fs_medium_read(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes);

// y8fs_medium_read of bytes that the system holds in memory already: -1
// with errno EAGAIN, and no wait for the medium, when some of them would
// have to be read from it; of a block device, without starting to read
// them either. A medium of which the system cannot tell is read as
// y8fs_medium_read reads it. For readers side by side, which on a disk that
// must seek between them would be slower than one.
[[nodiscard]] std::int64_t y8fs_medium_read_held(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes);

// Writes all of `bytes` at byte `offset`. True when every byte was written;
// otherwise false with errno set (ENOSPC for a write that took nothing).
[[nodiscard]] bool y8fs_medium_write(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// Puts every write made before it on the medium. 0, or -1 with errno set.
[[nodiscard]] int y8fs_medium_sync(int fd);

// The medium's size in bytes: an image file's length, a block device's
// size. -1 with errno set when it cannot be had (EINVAL for a descriptor of
// anything else).
[[nodiscard]] std::int64_t y8fs_medium_size(int fd);

// Copies `bytes` bytes from byte `from` of the file `in` to byte `to` of
// the medium inside the kernel, without moving them through this process.
// 1 when done; 0 when that is not available for these two (a device, a
// pipe, another file system's limits) and nothing was written, for the
// caller to copy through its own buffers; -1 on a failure with errno set
// (EIO for an input that ends early).
[[nodiscard]] int y8fs_medium_copy_in(int in, std::uint64_t from, int fd, std::uint64_t to, std::uint64_t bytes);
