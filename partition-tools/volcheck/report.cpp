#include "report.h"

#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstring>
#include <span>
#include <vector>

#include "volume_json.h"
#include "y8fs.h"

namespace volcheck {

namespace {

void print_counters(std::FILE* out, const y8fs_volume& volume, std::int64_t medium_sectors) {
    using namespace y8fs;
    const y8fs_counters& c = y8fs_volume_counters(volume);
    std::fprintf(out,
                 "MaxObjects %" PRIu32 ", CurObjects %" PRIu32 ", MaxSectors %" PRIu32 ", FirstAvail %" PRIu32
                 ", FirstDataSector %" PRIu32 ", Sys16Sectr %u, Sys32Sectr %u\n",
                 get(c, counter::MaxObjects), get(c, counter::CurObjects), get(c, counter::MaxSectors),
                 get(c, counter::FirstAvail), get(c, counter::FirstDataSector), unsigned{get(c, counter::Sys16Sectr)},
                 unsigned{get(c, counter::Sys32Sectr)});
    std::fprintf(out, "The medium holds %" PRId64 " sectors; checked by the rules of a %s volume\n", medium_sectors,
                 y8fs_is_floppy(volume) ? "floppy" : "partition");
    // Every object is one run: what one new object can take, beside all
    // that is free, as the table has it.
    y8fs_free_space free;
    if (y8fs_free_space_of(volume, "", free) == 0) {
        std::fprintf(out, "Free sectors: %" PRIu64 ", the largest run %" PRIu64 "\n", free.total, free.largest);
    }
}

// What a run found and did, for the JSON report.
struct Findings {
    y8fs_handle volume;  // the volume checked, kept open for the report
    bool checked = false;
    std::int64_t medium_sectors = -1;
    std::vector<y8fs_problem> problems;
    y8fs_table_counts counts;
    bool repaired = false;  // a repair was made: `made` and `left` hold what it came to
    std::vector<y8fs_repair> made;
    std::vector<y8fs_problem> left;
    bool left_known = false;  // the volume was checked again after the repair
};

// The problems as a JSON array, each on a line of its own, handed on to
// the file as they are made: a damaged table of a million slots may have a
// problem for each.
void add_json_problems(y8_json_out& out, std::string_view key, std::span<const y8fs_problem> problems) {
    std::string& json = out.text;
    json += ",\n\"";
    json += key;
    json += "\":[";
    for (std::size_t i = 0; i < problems.size(); ++i) {
        const y8fs_problem& p = problems[i];
        json += i == 0 ? "\n{\"kind\":\"" : ",\n{\"kind\":\"";
        json += y8fs_problem_kind_id(p.kind);
        json += "\",\"slot\":";
        if (p.slot == y8fs_problem::no_slot) {
            json += "null";
        } else {
            y8_json_number(json, p.slot);
        }
        json += ',';
        y8tools::add_json_text(json, "name", p.name.data());
        json += p.unsafe ? ",\"unsafe\":true," : ",\"unsafe\":false,";
        y8tools::add_json_text(json, "what", p.what.data());
        json += '}';
        y8_json_flush(out, false);
    }
    json += problems.empty() ? "]" : "\n]";
}

// The report as one JSON object (the fields in volcheck(1)), `status` the
// exit status it ends with.
// A write that fails shows in `file`'s error state, which the caller judges.
void print_json(std::FILE* file, const Request& request, const Findings& found, int status) {
    using namespace y8fs;
    y8_json_out out{file, "{"};
    std::string& json = out.text;
    if (!found.checked) {
        y8tools::add_json_medium(json, request.volume.path, request.volume.kind);
        json += ",\"checked\":false";
    } else {
        y8tools::add_json_volume(json, request.volume.path, request.volume.kind, *found.volume);
        json += ",\"checked\":true,\"medium_sectors\":";
        y8_json_signed(json, found.medium_sectors);
        json += request.read_data ? ",\"read_data\":true" : ",\"read_data\":false";
        add_json_problems(out, "problems", found.problems);
        json += ",\n\"summary\":{\"objects\":";
        y8_json_number(json, get(y8fs_volume_counters(*found.volume), counter::CurObjects));
        y8tools::add_json_field(json, "live", found.counts.live);
        y8tools::add_json_field(json, "deleted", found.counts.deleted);
        y8tools::add_json_field(json, "live_sectors", found.counts.live_sectors);
        y8tools::add_json_field(json, "problems", found.problems.size());
        json += '}';
        if (found.repaired) {
            json += ",\n\"repairs\":[";
            for (std::size_t i = 0; i < found.made.size(); ++i) {
                const y8fs_repair& r = found.made[i];
                const y8fs_repair_rule& rule = y8fs_repair_rule_of(r.kind);
                json += i == 0 ? "\n{\"kind\":\"" : ",\n{\"kind\":\"";
                json += y8fs_repair_kind_id(r.kind);
                json += "\",\"slot\":";
                if (r.slot == y8fs_problem::no_slot) {
                    json += "null";
                } else {
                    y8_json_number(json, r.slot);
                }
                json += ',';
                y8tools::add_json_text(json, "name", r.name.data());
                json += ',';
                y8tools::add_json_text(json, "what", r.what.data());
                json += ",\"gives_up\":";
                if (rule.gives_up == nullptr) {
                    json += "null";
                } else {
                    y8_json_string(json, rule.gives_up);
                }
                json += '}';
                y8_json_flush(out, false);
            }
            json += found.made.empty() ? "]" : "\n]";
            if (found.left_known) add_json_problems(out, "left", found.left);
        }
    }
    json += ",\n\"status\":";
    y8_json_number(json, static_cast<std::uint64_t>(status));
    json += "}\n";
    y8_json_flush(out, true);
}

// Set by SIGINT, SIGTERM or SIGHUP during a repair, which stops before its next write.
volatile std::sig_atomic_t stop_signal = 0;
volatile int stop_repair = 0;

// A handler can interrupt the program at any point, so it does nothing but store to the flags; the
// repair ends where it next looks at stop_repair.
extern "C" void note_stop(int signal) {
    stop_signal = signal;
    stop_repair = 1;
}

// The whole check of the open volume, with its data when asked. False after a message.
bool check_open(const Request& request, const y8fs_volume& volume, std::vector<y8fs_problem>& problems) {
    // The data are read only once the volume check has been completed. Nonzero means that a check
    // could not be carried out; problems that were found go into `problems` and still return true.
    if (y8fs_check_volume(volume, problems) != 0 || (request.read_data && y8fs_check_data(volume, problems) != 0)) {
        std::fprintf(stderr, "volcheck: could not check %s <%s>\n", y8tools::medium_word(request.volume.kind),
                     request.volume.path);
        return false;
    }
    return true;
}

// Makes the repairs of `volume` and prints them and the problems left; the exit status.
// With `request.json`, nothing is printed to `out`: what was made and what
// is left go to `found`.
int repair(const Request& request, y8fs_volume* volume, std::span<const y8fs_problem> opened, std::FILE* out,
           Findings& found) {
    const char* path = request.volume.path;
    struct sigaction on_stop {};
    on_stop.sa_handler = note_stop;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &on_stop, nullptr);
    std::vector<y8fs_repair>& made = found.made;
    found.repaired = true;
    const y8fs_repair_result result = y8fs_repair_volume(volume, request.yes, made, &stop_repair);
    for (const y8fs_repair& r : made) {
        if (request.json) break;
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
    std::vector<y8fs_problem>& left = found.left;
    left.assign(opened.begin(), opened.end());
    if (!check_open(request, *volume, left)) return status_not_checked;
    found.left_known = true;
    if (request.json) return left.empty() ? status_repaired : status_problems;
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
    // Taken out before the rest is read: anywhere on the line.
    if (!y8tools::take_window_options(argc, argv, argv[0], request.volume.window)) return false;
    for (int i = 1; i < argc; ++i) {  // the long options are taken out before getopt sees the rest
        if (std::strcmp(argv[i], "--read-data") == 0) {
            request.read_data = true;
        } else if (std::strcmp(argv[i], "--repair") == 0) {
            request.repair = true;
        } else if (std::strcmp(argv[i], "--json") == 0) {
            request.json = true;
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

namespace {

// The check, and the repair when asked: the lines to `out`, or with
// `request.json` what was found to `found`; the exit status.
int check_and_report(const Request& request, std::FILE* out, Findings& found) {
    const char* path = request.volume.path;
    std::vector<y8fs_problem>& problems = found.problems;
    // A check reads the table in pieces; a repair plans from the whole table.
    y8fs_handle& volume = found.volume;
    y8fs_open_options options = request.repair ? y8tools::open_options(request.volume, 0, y8fs_table_read::whole,
                                                                       y8fs_trust::checked)
                                               : y8tools::open_options(request.volume, 1, y8fs_table_read::pieces,
                                                                       y8fs_trust::checked);
    options.problems = &problems;
    volume.reset(y8fs_open(path, options));
    if (volume == nullptr) {
        std::fprintf(stderr, "volcheck: could not check %s <%s>\n", y8tools::medium_word(request.volume.kind), path);
        y8tools::hint_image_option("volcheck", request.volume);
        return status_not_checked;
    }
    const std::size_t opened = problems.size();
    y8fs_table_counts& counts = found.counts;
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
    if (request.json) {
        found.checked = true;
        found.medium_sectors = y8fs_volume_sectors(*volume);
        found.problems = problems;
    } else {
        if (request.verbose && !request.quiet) print_counters(out, *volume, y8fs_volume_sectors(*volume));
        for (const y8fs_problem& p : problems) {
            std::fprintf(out, "%s%s\n", y8fs_problem_line(p).c_str(),
                         request.verbose && p.unsafe ? " (writing is unsafe)" : "");
        }
        if (!request.quiet) {
            std::fprintf(out,
                         "%s: %" PRIu32 " objects, %" PRIu64 " live, %" PRIu64 " deleted, %" PRIu64
                         " sectors used, %zu problems\n",
                         path, y8fs::get(y8fs_volume_counters(*volume), y8fs::counter::CurObjects), counts.live,
                         counts.deleted, counts.live_sectors, problems.size());
        }
    }
    if (problems.empty()) return status_sound;
    return request.repair ? repair(request, volume.get(), std::span(problems).first(opened), out, found)
                          : status_problems;
}

}  // namespace

int check(const Request& request, std::FILE* out) {
    Findings found;
    const int status = check_and_report(request, out, found);
    if (request.json) print_json(out, request, found, status);
    return status;
}

}  // namespace volcheck
