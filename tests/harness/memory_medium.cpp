// The fault plan and the log of a memory device.
#include "memory_medium.h"

#include <string>

#include "y8fs_medium.h"

namespace y8test {

void memory_device_fail_read(MemoryDevice& device, std::size_t k) { device.memory.fail_read = k; }
void memory_device_fail_write(MemoryDevice& device, std::size_t k) { device.memory.fail_write = k; }
void memory_device_fail_sync(MemoryDevice& device, std::size_t k) { device.memory.fail_sync = k; }

void memory_device_tear_write(MemoryDevice& device, std::size_t k, std::uint64_t sectors) {
    device.memory.tear_write = k;
    device.memory.torn_sectors = sectors;
}

void memory_device_reset(MemoryDevice& device) { y8fs_memory_reset(device.memory); }

WriteLog memory_device_log(const MemoryDevice& device) {
    WriteLog log;
    for (const std::vector<y8fs_memory_write>& epoch : device.memory.epochs) {
        std::vector<MediumWrite>& writes = log.epochs.emplace_back();
        for (const y8fs_memory_write& w : epoch) writes.push_back({w.offset, w.bytes});
        log.synced.push_back(true);
    }
    log.barriers = device.memory.epochs.size() - 1;
    log.synced.back() = false;  // the writes after the last sync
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
