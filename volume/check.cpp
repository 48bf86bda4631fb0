// The consistency check of a partition volume: the rules that every volume
// made and changed by this library keeps, so that a reader can trust what
// the table says about the data.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "y8fs.h"

namespace {

// Reports one violation; 1, to be added to the count.
__attribute__((format(printf, 2, 3))) std::uint32_t violation(std::FILE* report, const char* format, ...) {
    if (report == nullptr) return 1;
    std::fputs("y8fs_check: ", report);
    va_list args;
    va_start(args, format);
    std::vfprintf(report, format, args);
    va_end(args);
    std::fputc('\n', report);
    return 1;
}

}  // namespace

std::uint32_t y8fs_check(const y8fs_counters& counters, std::span<const mhead> table, std::FILE* report) {
    using namespace y8fs;
    std::uint32_t violations = 0;

    const std::uint32_t max_objects = get(counters, counter::MaxObjects);
    const std::uint32_t cur_objects = get(counters, counter::CurObjects);
    const std::uint32_t max_sectors = get(counters, counter::MaxSectors);
    const std::uint32_t first_avail = get(counters, counter::FirstAvail);
    const std::uint32_t first_data = get(counters, counter::FirstDataSector);
    const std::uint64_t system_end =
        1 + std::uint64_t{get(counters, counter::Sys16Sectr)} + get(counters, counter::Sys32Sectr);
    const std::uint64_t data_start = table_end(first_data, max_objects);

    if (cur_objects > max_objects) {
        violations +=
            violation(report, "CurObjects %" PRIu32 " exceeds MaxObjects %" PRIu32, cur_objects, max_objects);
    }
    if (table.size() != cur_objects) {
        violations += violation(report, "the table holds %zu records for CurObjects %" PRIu32, table.size(),
                                cur_objects);
    }
    if (first_data < system_end) {
        violations += violation(
            report, "FirstDataSector %" PRIu32 " lies inside the system areas, which end at %" PRIu64,
            first_data, system_end);
    }
    if (first_avail < data_start) {
        violations +=
            violation(report, "FirstAvail %" PRIu32 " lies inside the object table, which ends at %" PRIu64,
                      first_avail, data_start);
    }
    if (first_avail > max_sectors) {
        violations += violation(report, "FirstAvail %" PRIu32 " lies beyond MaxSectors %" PRIu32, first_avail,
                                max_sectors);
    }

    std::uint64_t previous_end = data_start;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const mhead& r = table[i];
        const std::uint32_t start = get(r, rec::start);
        const std::uint32_t sectors = get(r, rec::sectors);
        const std::uint64_t end = std::uint64_t{start} + sectors;  // never wraps in 64 bits
        if (start < data_start) {
            violations += violation(
                report, "slot %zu: data at %" PRIu32 " lies inside the object table, which ends at %" PRIu64,
                i, start, data_start);
        } else if (start < previous_end && i > 0) {
            violations += violation(
                report, "slot %zu: data at %" PRIu32 " starts before the data of slot %zu ends at %" PRIu64,
                i, start, i - 1, previous_end);
        }
        if (end > first_avail) {
            violations +=
                violation(report, "slot %zu: data %" PRIu32 "+%" PRIu32 " reaches beyond FirstAvail %" PRIu32,
                          i, start, sectors, first_avail);
        }
        if (get(r, rec::flags) & flag_deleted) {
            const std::uint32_t gap_end = i + 1 < table.size() ? get(table[i + 1], rec::start) : first_avail;
            if (end != gap_end) {
                violations += violation(
                    report, "slot %zu: deleted run %" PRIu32 "+%" PRIu32 " does not reach up to %" PRIu32, i,
                    start, sectors, gap_end);
            }
        }
        previous_end = end;
    }
    return violations;
}
