#include "compact.h"

#include <getopt.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "confirm.h"
#include "options.h"
#include "y8_progress.h"
#include "y8fs.h"

namespace volcompact_tool {

namespace {

constexpr option long_options[] = {
    {"dry-run", no_argument, nullptr, 'n'},
    {"yes", no_argument, nullptr, 'y'},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

void usage() { std::fprintf(stderr, "%s\n", usage_text); }

std::uint64_t bytes_of(std::uint64_t sectors) { return sectors * y8fs::sector_size; }

void show_plan(const y8fs_compact_plan& plan) {
    std::printf("Objects to move: %" PRIu32 " of %" PRIu32 " (%" PRIu64 " bytes)", plan.moves, plan.live,
                bytes_of(plan.moved_sectors));
    if (plan.bounces != 0) std::printf(", %" PRIu32 " by way of the append area", plan.bounces);
    std::printf(". Deleted slots to drop: %" PRIu32 ".\n", plan.dropped);
    if (plan.left != 0) {
        std::printf("Objects left in place: %" PRIu32 " (no free run outside their own to move them through).\n",
                    plan.left);
    }
    std::printf("Free run after: %" PRIu64 " sectors (%" PRIu64 " bytes) from sector %" PRIu32 ".\n", plan.free_sectors,
                bytes_of(plan.free_sectors), plan.free_start);
}

// A floppy volume, which the writers' open refuses: opened for writing all
// the same and held to the floppy's own rules, any problem refusing it.
y8fs_writable open_floppy(const y8tools::VolumeArg& arg) {
    y8fs_writable opened;
    opened.volume.reset(
        y8fs_open(arg.path, y8tools::open_options(arg, 0, y8fs_table_read::whole, y8fs_trust::checked)));
    if (opened.volume == nullptr) return opened;
    const std::vector<y8fs_problem> problems = y8fs_table_problems(*opened.volume);
    if (!problems.empty()) {
        opened.refused = y8fs_refusal::damaged;
        opened.problem = problems.front();
        opened.volume.reset();
        return opened;
    }
    opened.refused = y8fs_refusal::none;
    return opened;
}

}  // namespace

bool parse_command_line(int argc, char** argv, Request& request) {
    request.self = argv[0];
    // Taken out before the rest is read: anywhere on the line.
    if (!y8tools::take_window_options(argc, argv, request.self, request.volume.window)) return false;
    for (int option; (option = ::getopt_long(argc, argv, "p:i:nyq", long_options, nullptr)) != -1;) {
        if (y8tools::take_volume_option(option, optarg, request.volume)) continue;
        switch (option) {
            case 'n':
                request.dry_run = true;
                break;
            case 'y':
                request.yes = true;
                break;
            case 'q':
                request.quiet = true;
                break;
            default:
                usage();
                return false;
        }
    }
    return y8tools::end_volume_options(request.self, request.volume, optind == argc, usage_text);
}

int compact(const Request& request) {
    const char* self = request.self;
    const char* path = request.volume.path;
    // Every move assumes the table's rules: any problem at all refuses.
    // -n takes the same lock, so that the plan is of a volume no writer changes.
    y8fs_writable opened = y8fs_open_for_writing(
        path, y8tools::open_options(request.volume, 0, y8fs_table_read::whole, y8fs_trust::checked),
        y8fs_write_rule::sound);
    if (opened.refused == y8fs_refusal::floppy) opened = open_floppy(request.volume);
    y8tools::report_refusal(self, request.volume, opened);
    if (opened.refused != y8fs_refusal::none) return 1;
    y8fs_volume* volume = opened.volume.get();

    const y8fs_compact_plan plan = y8fs_plan_compact(*volume);
    const bool nothing = plan.moves == 0 && plan.bounces == 0 && plan.dropped == 0;
    if (!request.quiet || request.dry_run) show_plan(plan);
    if (request.dry_run) return 0;
    if (nothing) {
        if (!request.quiet) std::printf("Nothing to do.\n");
        return 0;
    }
    const std::string question = std::string("About to compact ") + y8tools::medium_word(request.volume.kind) + " <" +
                                 path + ">\nAre you REALLY sure? (yes/no):";
    if (y8tools::confirm_unless(request.yes, question, true) != y8tools::Answer::yes) return 0;

    // On a terminal a long compaction shows the bytes moved so far, a step at a time.
    y8_progress progress = y8_progress_start(bytes_of(plan.moved_sectors));
    if (request.quiet) progress.active = false;
    y8fs_compact_walk walk;
    int result = 0;
    while (result == 0 && !walk.finished) {
        result = y8fs_compact_step(volume, walk, y8fs_compact_step_sectors);
        y8_progress_update(progress, bytes_of(walk.done.moved_sectors));
    }
    y8_progress_clear(progress);
    const y8fs_compact_plan& done = walk.done;
    if (result != 0) {
        std::fprintf(stderr,
                     "%s: compaction of <%s> stopped after %" PRIu32
                     " objects moved; each object keeps an "
                     "entry: run \"%s --repair\" to finish what was cut\n",
                     self, path, done.moves, y8tools::volcheck_command(request.volume).c_str());
        return 1;
    }
    if (!request.quiet) std::printf("Done!\n");
    return 0;
}

}  // namespace volcompact_tool
