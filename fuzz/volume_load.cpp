// Loading a volume's superblock and table from a descriptor, fed from a
// memory file, then checking what was loaded.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "y8fs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A table larger than the medium could hold ends in the allocation
    // routine's deliberate exit; that path has its own test.
    if (size >= y8fs::counters_offset + y8fs::counters_size) {
        const std::uint32_t cur = y8fs::load_le32(data + y8fs::counters_offset + y8fs::counter::CurObjects.offset);
        if (cur / y8fs::slots_per_sector > size / y8fs::sector_size + 1) return -1;
    }
    const int fd = ::memfd_create("volume", 0);
    if (fd < 0) return 0;
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    y8fs_volume* volume = y8fs_load(fd, "fuzz");
    if (volume != nullptr) {
        (void)y8fs_check(volume->counters, y8fs_table(*volume), nullptr);
        if (y8fs_close(volume) != 0) __builtin_trap();
    }
    return 0;
}
