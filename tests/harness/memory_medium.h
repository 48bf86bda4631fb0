// The fault plan and the log of a memory device (memory_device.h), which
// the library's memory kind keeps: the in-kernel copy is never available to
// it (the library copies through its buffers); each read, write and sync
// counts, and the one a fault names fails with EIO; every write, or the
// part of a torn one that reached the medium, and every sync is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crash_states.h"
#include "memory_device.h"

namespace y8test {

// The `k`-th read (write, sync) from the last reset fails; 1 is the next
// one after a reset.
void memory_device_fail_read(MemoryDevice& device, std::size_t k);
void memory_device_fail_write(MemoryDevice& device, std::size_t k);
void memory_device_fail_sync(MemoryDevice& device, std::size_t k);

// The `k`-th write reaches the medium with only its first `sectors` sectors
// (of those it covers), then fails.
void memory_device_tear_write(MemoryDevice& device, std::size_t k, std::uint64_t sectors);

// Forgets the faults, the counts and the log.
void memory_device_reset(MemoryDevice& device);

// The writes and syncs since the last reset, in order, as the crash-state
// replay takes them.
[[nodiscard]] WriteLog memory_device_log(const MemoryDevice& device);

// One failure of a clean run's transfers: the `write`-th write fails (torn:
// after `torn` sectors), or the `sync`-th sync.
struct TransferFault {
    std::size_t write = 0;
    std::uint64_t torn = 0;
    std::size_t sync = 0;
};

// Each of `writes` failed in turn, then torn after its first sector and
// before its last, then each of `syncs` syncs failed.
[[nodiscard]] std::vector<TransferFault> transfer_faults(std::span<const LoggedWrite> writes, std::size_t syncs);

// The fault in words, for a test's trace.
[[nodiscard]] std::string transfer_fault_text(const TransferFault& fault);

// Resets the device, then makes `fault` the one to come.
void memory_device_arm(MemoryDevice& device, const TransferFault& fault);

}  // namespace y8test
