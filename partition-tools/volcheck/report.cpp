#include "report.h"

#include <unistd.h>

#include <csignal>
#include <cinttypes>
#include <cstring>
#include <span>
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

// Set by SIGINT, SIGTERM or SIGHUP during a repair, which stops before its next write.
volatile std::sig_atomic_t stop_signal = 0;
volatile int stop_repair = 0;

extern "C" void note_stop(int signal) {
    stop_signal = signal;
    stop_repair = 1;
}

// The whole check of the open volume, with its data when asked. False after a message.
bool check_open(const Request& request, const y8fs_volume& volume, std::vector<y8fs_problem>& problems) {
    if (y8fs_check_volume(volume, problems) != 0 || (request.read_data && y8fs_check_data(volume, problems) != 0)) {
        std::fprintf(stderr, "volcheck: could not check %s <%s>\n", y8tools::medium_word(request.volume.kind),
                     request.volume.path);
        return false;
    }
    return true;
}

// Makes the repairs of `volume` and prints them and the problems left; the exit status.
int repair(const Request& request, y8fs_volume* volume, std::span<const y8fs_problem> opened, std::FILE* out) {
    const char* path = request.volume.path;
    struct sigaction on_stop {};
    on_stop.sa_handler = note_stop;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &on_stop, nullptr);
    std::vector<y8fs_repair> made;
    const y8fs_repair_result result = y8fs_repair_volume(volume, request.yes, made, &stop_repair);
    for (const y8fs_repair& r : made) {
        const y8fs_repair_rule& rule = y8fs_repair_rule_of(r.kind);
        std::fprintf(out, "repaired: %s%s%s%s\n", y8fs_repair_line(r).c_str(), rule.gives_up ? " (gives up " : "",
                     rule.gives_up ? rule.gives_up : "", rule.gives_up ? ")" : "");
    }
    if (result == y8fs_repair_result::cancelled) {
        std::fprintf(stderr, "volcheck: repair of %s <%s> cancelled; run volcheck --repair again to finish it\n",
                     y8tools::medium_word(request.volume.kind), path);
        return status_cancelled;
    }
    if (result == y8fs_repair_result::failed) {
        std::fprintf(stderr, "volcheck: repair of %s <%s> failed; what was written is sound to repair again\n",
                     y8tools::medium_word(request.volume.kind), path);
        return status_problems;
    }
    // What the open found (a table not read) has no repair and stays.
    std::vector<y8fs_problem> left(opened.begin(), opened.end());
    if (!check_open(request, *volume, left)) return status_not_checked;
    for (const y8fs_problem& p : left) std::fprintf(out, "left: %s\n", y8fs_problem_line(p).c_str());
    if (!request.quiet) {
        std::fprintf(out, "%s: %zu repairs made, %zu problems left\n", path, made.size(), left.size());
        if (!request.yes && !left.empty() && !y8fs_plan_repair(*volume, true).repairs.empty()) {
            std::fprintf(out, "%s: volcheck --repair -y would repair more, giving up entries\n", path);
        }
    }
    return left.empty() ? status_repaired : status_problems;
}

}  // namespace

namespace {

void usage() { std::fprintf(stderr, "%s\n", usage_text); }

}  // namespace

bool parse_command_line(int argc, char** argv, Request& request) {
    for (int i = 1; i < argc; ++i) {  // the long options are taken out before getopt sees the rest
        if (std::strcmp(argv[i], "--read-data") == 0) {
            request.read_data = true;
        } else if (std::strcmp(argv[i], "--repair") == 0) {
            request.repair = true;
        } else {
            continue;
        }
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        --i;
    }
    for (int option; (option = ::getopt(argc, argv, "p:i:qvy")) != -1;) {
        if (y8tools::take_volume_option(option, optarg, request.volume)) continue;
        switch (option) {
            case 'q':
                request.quiet = true;
                break;
            case 'v':
                request.verbose = true;
                break;
            case 'y':
                request.yes = true;
                break;
            default:
                usage();
                return false;
        }
    }
    if (request.volume.both) {
        y8tools::report_both(argv[0]);
        usage();
        return false;
    }
    if (request.volume.path == nullptr || optind != argc || (request.yes && !request.repair)) {
        usage();
        return false;
    }
    return true;
}

int check(const Request& request, std::FILE* out) {
    const char* path = request.volume.path;
    std::vector<y8fs_problem> problems;
    // A check reads the table in pieces; a repair plans from the whole table.
    const y8fs_handle volume(request.repair ? y8fs_open_for_repair(path, request.volume.kind, problems)
                                            : y8fs_open_for_check_without_table(path, request.volume.kind, problems));
    if (volume == nullptr) {
        std::fprintf(stderr, "volcheck: could not check %s <%s>\n", y8tools::medium_word(request.volume.kind), path);
        y8tools::hint_image_option("volcheck", request.volume.path, request.volume.kind);
        return status_not_checked;
    }
    const std::size_t opened = problems.size();
    y8fs_table_counts counts;
    if (request.repair) {
        if (!check_open(request, *volume, problems)) return status_not_checked;
        for (const mhead& r : y8fs_table(*volume)) {
            if (y8fs::is_deleted(r)) {
                ++counts.deleted;
            } else {
                ++counts.live;
                counts.live_sectors += y8fs::get(r, y8fs::rec::sectors);
            }
        }
    } else if (y8fs_check_in_pieces(*volume, path, request.read_data, problems, counts) != 0) {
        std::fprintf(stderr, "volcheck: could not check %s <%s>\n", y8tools::medium_word(request.volume.kind), path);
        return status_not_checked;
    }
    if (request.verbose && !request.quiet) print_counters(out, *volume, y8fs_medium_sectors(volume->fd));
    for (const y8fs_problem& p : problems) {
        std::fprintf(out, "%s%s\n", y8fs_problem_line(p).c_str(),
                     request.verbose && p.unsafe ? " (writing is unsafe)" : "");
    }
    if (!request.quiet) {
        std::fprintf(out,
                     "%s: %" PRIu32 " objects, %" PRIu64 " live, %" PRIu64 " deleted, %" PRIu64
                     " sectors used, %zu problems\n",
                     path, y8fs::get(volume->counters, y8fs::counter::CurObjects), counts.live, counts.deleted,
                     counts.live_sectors, problems.size());
    }
    if (problems.empty()) return status_sound;
    return request.repair ? repair(request, volume.get(), std::span(problems).first(opened), out) : status_problems;
}

}  // namespace volcheck
