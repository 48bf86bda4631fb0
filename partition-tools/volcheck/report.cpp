#include "report.h"

#include <cinttypes>
#include <vector>

#include "y8fs.h"

namespace volcheck {

namespace {

void print_counters(std::FILE* out, const y8fs_volume& volume, std::int64_t medium_sectors) {
    using namespace y8fs;
    const y8fs_counters& c = volume.counters;
    std::fprintf(out,
                 "MaxObjects %" PRIu32 ", CurObjects %" PRIu32 ", MaxSectors %" PRIu32 ", FirstAvail %" PRIu32
                 ", FirstDataSector %" PRIu32 ", Sys16Sectr %u, Sys32Sectr %u\n",
                 get(c, counter::MaxObjects), get(c, counter::CurObjects), get(c, counter::MaxSectors),
                 get(c, counter::FirstAvail), get(c, counter::FirstDataSector), unsigned{get(c, counter::Sys16Sectr)},
                 unsigned{get(c, counter::Sys32Sectr)});
    std::fprintf(out, "The medium holds %" PRId64 " sectors; checked by the rules of a %s volume\n", medium_sectors,
                 volume.floppy ? "floppy" : "partition");
}

}  // namespace

int check(const Request& request, std::FILE* out) {
    const char* path = request.volume.path;
    std::vector<y8fs_problem> problems;
    // Kept until the process ends, which releases the medium and its lock.
    static y8fs_volume* volume = y8fs_open_for_check(path, request.volume.kind, problems);
    if (volume == nullptr) {
        std::fprintf(stderr, "volcheck: could not check %s <%s>\n", y8tools::medium_word(request.volume.kind), path);
        return status_not_checked;
    }
    if (y8fs_check_volume(*volume, problems) != 0 || (request.read_data && y8fs_check_data(*volume, problems) != 0)) {
        std::fprintf(stderr, "volcheck: could not check %s <%s>\n", y8tools::medium_word(request.volume.kind), path);
        return status_not_checked;
    }
    if (request.verbose && !request.quiet) print_counters(out, *volume, y8fs_medium_sectors(volume->fd));
    for (const y8fs_problem& p : problems) {
        std::fprintf(out, "%s%s\n", y8fs_problem_line(p).c_str(),
                     request.verbose && p.unsafe ? " (writing is unsafe)" : "");
    }
    if (!request.quiet) {
        std::uint64_t live = 0;
        std::uint64_t deleted = 0;
        std::uint64_t used = 0;
        for (const mhead& r : y8fs_table(*volume)) {
            if (y8fs::get(r, y8fs::rec::flags) & y8fs::flag_deleted) {
                ++deleted;
            } else {
                ++live;
                used += y8fs::get(r, y8fs::rec::sectors);
            }
        }
        std::fprintf(out,
                     "%s: %" PRIu32 " objects, %" PRIu64 " live, %" PRIu64 " deleted, %" PRIu64
                     " sectors used, %zu problems\n",
                     path, y8fs::get(volume->counters, y8fs::counter::CurObjects), live, deleted, used,
                     problems.size());
    }
    return problems.empty() ? status_sound : status_problems;
}

}  // namespace volcheck
