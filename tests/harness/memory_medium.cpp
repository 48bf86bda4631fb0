// The library's seam for a test program: memory devices with their faults
// and log, the system for every other descriptor.
#include "memory_medium.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "medium_system.h"
#include "y8fs_format.h"
#include "y8fs_medium.h"

namespace sys = y8fs::system_medium;

namespace y8test {

void memory_device_fail_read(MemoryDevice& device, std::size_t k) { device.faults.fail_read = k; }
void memory_device_fail_write(MemoryDevice& device, std::size_t k) { device.faults.fail_write = k; }
void memory_device_fail_sync(MemoryDevice& device, std::size_t k) { device.faults.fail_sync = k; }

void memory_device_tear_write(MemoryDevice& device, std::size_t k, std::uint64_t sectors) {
    device.faults.tear_write = k;
    device.faults.torn_sectors = sectors;
}

void memory_device_reset(MemoryDevice& device) {
    device.faults = {};
    device.log = {};
    device.log.epochs.emplace_back();
}

WriteLog memory_device_log(const MemoryDevice& device) {
    WriteLog log = device.log;
    log.synced.push_back(false);  // the writes after the last sync
    return log;
}

std::vector<TransferFault> transfer_faults(std::span<const LoggedWrite> writes, std::size_t syncs) {
    std::vector<TransferFault> faults;
    for (std::size_t k = 1; k <= writes.size(); ++k) {
        faults.push_back({k});
        const std::uint64_t sectors = writes[k - 1].sectors;
        if (sectors >= 2) faults.push_back({k, 1});
        if (sectors >= 3) faults.push_back({k, sectors - 1});
    }
    for (std::size_t k = 1; k <= syncs; ++k) faults.push_back({0, 0, k});
    return faults;
}

std::string transfer_fault_text(const TransferFault& fault) {
    if (fault.sync != 0) return "sync " + std::to_string(fault.sync);
    return "write " + std::to_string(fault.write) +
           (fault.torn != 0 ? " torn after " + std::to_string(fault.torn) : "");
}

void memory_device_arm(MemoryDevice& device, const TransferFault& fault) {
    memory_device_reset(device);
    if (fault.sync != 0) {
        memory_device_fail_sync(device, fault.sync);
    } else if (fault.torn != 0) {
        memory_device_tear_write(device, fault.write, fault.torn);
    } else {
        memory_device_fail_write(device, fault.write);
    }
}

}  // namespace y8test

using y8test::MemoryDevice;

namespace {

// Whether this read of `fd` is the one its memory device is to fail (EIO).
// Reads may come from threads side by side: each is counted once.
bool read_fails(int fd) {
    MemoryDevice* device = y8test::memory_device_of(fd);
    if (device == nullptr ||
        std::atomic_ref<std::size_t>(device->faults.reads).fetch_add(1) + 1 != device->faults.fail_read) {
        return false;
    }
    errno = EIO;
    return true;
}

}  // namespace

std::int64_t y8fs_medium_read(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    return read_fails(fd) ? -1 : sys::read(fd, offset, bytes);
}

std::int64_t y8fs_medium_read_held(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    return read_fails(fd) ? -1 : sys::read_held(fd, offset, bytes);
}

bool y8fs_medium_write(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    MemoryDevice* device = y8test::memory_device_of(fd);
    if (device == nullptr) return sys::write(fd, offset, bytes);
    const std::size_t k = ++device->faults.writes;
    if (k == device->faults.fail_write) {
        errno = EIO;
        return false;
    }
    std::span<const std::uint8_t> landing = bytes;
    const bool torn = k == device->faults.tear_write;
    if (torn) {
        // The first sectors the write covers, counted from the sector its first byte is in.
        const std::uint64_t end = (offset / y8fs::sector_size + device->faults.torn_sectors) * y8fs::sector_size;
        landing = bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), end - offset)));
    }
    if (!sys::write(fd, offset, landing)) return false;
    if (!landing.empty()) device->log.epochs.back().push_back({offset, std::vector<std::uint8_t>(landing.begin(), landing.end())});
    if (torn) {
        errno = EIO;
        return false;
    }
    return true;
}

int y8fs_medium_sync(int fd) {
    MemoryDevice* device = y8test::memory_device_of(fd);
    if (device == nullptr) return sys::sync(fd);
    if (++device->faults.syncs == device->faults.fail_sync) {
        errno = EIO;
        return -1;
    }
    if (sys::sync(fd) != 0) return -1;
    ++device->log.barriers;
    device->log.synced.push_back(true);
    device->log.epochs.emplace_back();
    return 0;
}

std::int64_t y8fs_medium_size(int fd) { return sys::size(fd); }

int y8fs_medium_copy_in(int in, std::uint64_t from, int fd, std::uint64_t to, std::uint64_t bytes) {
    if (y8test::memory_device_of(fd) != nullptr) return 0;  // through the library's buffers, where faults reach
    return sys::copy_in(in, from, fd, to, bytes);
}
