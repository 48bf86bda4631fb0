#include "crash_states.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <span>
#include <tuple>

#include "files.h"
#include "unique_fd.h"
#include "write_record.h"
#include "y8fs.h"

namespace y8test {

void add_write_record(RunOptions& options, const std::string& medium, const std::string& log) {
    // Starts from an empty log, because the reader parses the file from its first byte and would
    // take older records for part of this run.
    write_file(log, std::string_view{});
    options.env.push_back({"LD_PRELOAD", Y8_WRITE_RECORD_LIB});
    options.env.push_back({"Y8_RECORD_MEDIUM", medium});
    options.env.push_back({"Y8_RECORD_LOG", log});
    // A sanitized program wants its runtime first among the libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The preloaded recorder comes before the sanitizer runtime, which by default refuses to start
    // in that order. The caller's own options stay in front, and a leading colon is harmless when
    // there are none.
    options.env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
}

// Each record is a header, followed by h.size payload bytes if it is a write. A cut-off header or
// payload or an unknown kind rejects the whole log. An epoch is opened up front and another at
// each sync, so write, write, sync, write gives epochs of 2 and 1 writes with synced {true,
// false}, and an empty log gives one empty epoch.
std::optional<WriteLog> read_write_log(const std::string& path) {
    const auto bytes = load_file(path);
    if (!bytes) return std::nullopt;
    WriteLog log;
    log.epochs.emplace_back();
    std::size_t at = 0;
    while (at < bytes->size()) {
        y8record::header h{};
        if (bytes->size() - at < sizeof h) return std::nullopt;
        // Payloads have any length, so a header may start at an unaligned offset; it is copied
        // out, not read in place.
        std::memcpy(&h, bytes->data() + at, sizeof h);
        at += sizeof h;
        switch (static_cast<y8record::kind>(h.kind)) {
            case y8record::kind::write: {
                // `at` never passes the end, so the subtraction cannot wrap, while adding a huge
                // recorded size to `at` could.
                if (bytes->size() - at < h.size) return std::nullopt;
                const auto* p = bytes->data() + at;
                log.epochs.back().push_back({h.offset, std::vector<std::uint8_t>(p, p + h.size)});
                at += h.size;
                break;
            }
            case y8record::kind::sync:
                ++log.barriers;
                log.synced.push_back(true);
                log.epochs.emplace_back();
                break;
            case y8record::kind::close:
                break;  // no barrier: see WriteLog
            case y8record::kind::trunc:
                // Only noted here; the replay turns it into a failure, since the states it builds
                // have no way to express a change of size.
                log.truncated = true;
                break;
            default:
                return std::nullopt;
        }
    }
    log.synced.push_back(false);  // the writes after the last barrier
    return log;
}

namespace {

constexpr std::uint64_t sector_bytes = y8fs::sector_size;

// The medium sectors a write touches.
struct Units {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// Rounds outward to whole sectors. With 512-byte sectors, 100 bytes at offset 1000 give first 1
// and end (1100 + 511) / 512 = 3, so two sectors.
Units units_of(const MediumWrite& w) {
    // Without this case the rounding would give an empty write at an unaligned offset one sector.
    if (w.bytes.empty()) return {w.offset / sector_bytes, 0};
    const std::uint64_t first = w.offset / sector_bytes;
    const std::uint64_t end = (w.offset + w.bytes.size() + sector_bytes - 1) / sector_bytes;
    return {first, end - first};
}

}  // namespace

// Keeps the epoch and the index within it beside the sectors, so that a failure can name the
// write.
std::vector<LoggedWrite> writes_of(const WriteLog& log) {
    std::vector<LoggedWrite> all;
    for (std::size_t e = 0; e < log.epochs.size(); ++e) {
        for (std::size_t i = 0; i < log.epochs[e].size(); ++i) {
            const Units u = units_of(log.epochs[e][i]);
            all.push_back({e, i, u.first, u.count});
        }
    }
    return all;
}

bool crash_full_from_environment() {
    const char* full = std::getenv("Y8_CRASH_FULL");
    // Anything but an empty value or exactly "0" turns the full count on, even "no".
    return full != nullptr && *full != '\0' && std::strcmp(full, "0") != 0;
}

namespace {

// --- what a volume holds ------------------------------------------------------

struct Live {
    std::uint32_t slot = 0;
    // Compared byte for byte together with the slot, so an entry that moves to another slot or
    // changes in any field makes the sets differ.
    mhead record{};
    bool operator==(const Live&) const = default;
};

struct View {
    // False with an empty problem means there is no volume at all, which is not a failure in
    // itself.
    bool volume = false;  // sector 0 carries the signature
    y8fs_counters counters{};
    std::vector<Live> live;
    std::string problem;  // why the state fails, if it does
};

bool has_signature(std::span<const std::uint8_t> image) {
    // The size is tested first, so that the comparison does not run past a short image.
    return image.size() >= sector_bytes &&
           std::equal(y8fs::signature.begin(), y8fs::signature.end(), image.begin() + y8fs::signature_offset);
}

// The one place where a state meets the checker: the library's whole
// checker, with the medium's size, and the floppy's weaker rules for a
// volume that carries the boot mark. Collects the live entries.
std::string consistency_problems(const y8fs_volume& volume, std::vector<Live>& live) {
    std::vector<y8fs_problem> found;
    std::string problems;
    if (y8fs_check_volume(volume, found) != 0) problems = "the checker could not run\n";
    for (const y8fs_problem& p : found) problems += "y8fs_check: " + y8fs_problem_line(p) + "\n";
    const auto table = y8fs_table(volume);
    // Live entries are collected even when problems were found. Deleted ones still count in `i`,
    // so a slot is the position in the table.
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        if (!y8fs::is_deleted(table[i])) live.push_back({i, table[i]});
    }
    return problems;
}

// `image` as the volume library and the checker see it; `scratch` holds it.
View view_of(VolumeKind kind, std::span<const std::uint8_t> image, const std::string& scratch) {
    View v;
    if (!has_signature(image)) return v;
    v.volume = true;
    y8fs_volume* volume = y8fs_open_volume(scratch.c_str(), y8fs_kind::image, 1);
    if (volume == nullptr) {
        v.problem = "the volume does not open";
        return v;
    }
    v.counters = volume->counters;
    v.problem = consistency_problems(*volume, v.live);
    // A floppy keeps its boot mark, which also holds it to the floppy's rules.
    if ((kind == VolumeKind::floppy) != volume->floppy)
        v.problem += "the boot mark is not as the kind of volume says\n";
    if (y8fs_close(volume) != 0) v.problem += "the volume does not close";
    return v;
}

// The range is half open. Without a volume it is empty, and as an allowed run it then admits no
// sector.
std::pair<std::uint64_t, std::uint64_t> table_sectors(const View& v) {
    if (!v.volume) return {0, 0};
    const std::uint32_t first = y8fs::get(v.counters, y8fs::counter::FirstDataSector);
    return {first, y8fs::table_end(first, y8fs::get(v.counters, y8fs::counter::MaxObjects))};
}

std::string names_of(const std::vector<Live>& live) {
    std::string names;
    for (const Live& l : live) {
        const char* name = reinterpret_cast<const char*>(l.record.data() + y8fs::rec::name_offset);
        names += (names.empty() ? "" : ", ") + std::to_string(l.slot) + ":" +
                 std::string(name, strnlen(name, y8fs::rec::name_size));
    }
    return "{" + names + "}";
}

// Compares the same sectors of both images. Only `state` is checked for length, so `source` must
// be at least as long.
bool run_matches(const Live& l, std::span<const std::uint8_t> state, std::span<const std::uint8_t> source) {
    // Widened before multiplying, so that a high start sector does not wrap.
    const std::uint64_t from = std::uint64_t{y8fs::get(l.record, y8fs::rec::start)} * sector_bytes;
    const std::uint64_t size = std::uint64_t{y8fs::get(l.record, y8fs::rec::sectors)} * sector_bytes;
    if (from + size > state.size()) return false;
    return std::equal(state.begin() + static_cast<std::ptrdiff_t>(from),
                      state.begin() + static_cast<std::ptrdiff_t>(from + size),
                      source.begin() + static_cast<std::ptrdiff_t>(from));
}

// A state of a program that moves objects: the old objects by name, each
// with the bytes its old run held; empty when so, else why not.
std::string moved_objects_kept(const View& v, const View& old_view, std::span<const std::uint8_t> state,
                               std::span<const std::uint8_t> before) {
    if (v.live.size() != old_view.live.size()) return "it holds another number of objects: " + names_of(v.live);
    for (const Live& l : v.live) {
        const auto same_name = [&](const Live& o) {
            return std::equal(o.record.begin() + y8fs::rec::name_offset,
                              o.record.begin() + y8fs::rec::name_offset + y8fs::rec::name_size,
                              l.record.begin() + y8fs::rec::name_offset);
        };
        const auto old = std::find_if(old_view.live.begin(), old_view.live.end(), same_name);
        if (old == old_view.live.end()) return "it holds an object the old set lacks: " + names_of({l});
        mhead expected = old->record;
        y8fs::put(expected, y8fs::rec::start, y8fs::get(l.record, y8fs::rec::start));
        if (expected != l.record) return "the entry of " + names_of({l}) + " changed beyond its start";
        const std::uint64_t size = std::uint64_t{y8fs::get(l.record, y8fs::rec::sectors)} * sector_bytes;
        const std::uint64_t from = std::uint64_t{y8fs::get(l.record, y8fs::rec::start)} * sector_bytes;
        const std::uint64_t was = std::uint64_t{y8fs::get(old->record, y8fs::rec::start)} * sector_bytes;
        if (from + size > state.size() || was + size > before.size() ||
            !std::equal(state.begin() + static_cast<std::ptrdiff_t>(from),
                        state.begin() + static_cast<std::ptrdiff_t>(from + size),
                        before.begin() + static_cast<std::ptrdiff_t>(was))) {
            return "the run of " + names_of({l}) + " does not hold its bytes";
        }
    }
    return "";
}

// Whether a view's problems leave writing safe: the state of an
// interruption that a writer accepts and a repair mends.
bool writers_accept(const y8fs_volume& volume) { return y8fs_first_unsafe(y8fs_table_problems(volume)) == nullptr; }

// `state` after one repair (as volcheck --repair makes it, on the image
// file `scratch`), or why there is none.
std::string repair_of(std::span<const std::uint8_t> state, const std::string& scratch, bool give_up, bool must_be_safe,
                      std::vector<std::uint8_t>& repaired) {
    // The caller passes a separate path, so that the repair does not alter the scratch file the
    // replay keeps in step with its image.
    write_file(scratch, state);
    std::vector<y8fs_problem> found;
    y8fs_volume* volume = y8fs_open_for_repair(scratch.c_str(), y8fs_kind::image, found);
    if (volume == nullptr) return "the volume does not open for a repair";
    std::string why;
    std::vector<y8fs_repair> made;
    // With must_be_safe, a state that a writer would refuse is not repaired at all, but the volume
    // is still closed below.
    if (must_be_safe && !writers_accept(*volume)) {
        why = "a writer would refuse it";
    } else if (y8fs_repair_volume(volume, give_up, made) != y8fs_repair_result::done) {
        why = "the repair fails";
    }
    if (y8fs_close(volume) != 0) why = "the repaired volume does not close";
    // Read only after the close, so that anything the close writes is included.
    repaired = read_file(scratch);
    return why;
}

// Empty when the state passes, else why not.
std::string judge(const CrashOracle& oracle, const View& old_view, const View& new_view,
                  std::span<const std::uint8_t> state, const std::string& scratch, CrashReport& report) {
    View v = view_of(oracle.kind, state, scratch);
    std::vector<std::uint8_t> repaired;
    if (!v.problem.empty() && v.volume) {
        const std::string why = repair_of(state, scratch + ".repair", oracle.give_up, !oracle.repairs, repaired);
        if (!why.empty()) return v.problem + why;
        const View after = view_of(oracle.kind, repaired, scratch + ".repair");
        if (!after.problem.empty()) return v.problem + "and after a repair: " + after.problem;
        v = after;
        state = repaired;
        ++report.repaired;
    }
    if (!v.problem.empty()) return v.problem;
    if (!v.volume) return old_view.volume ? "sector 0 no longer holds a volume" : "";
    if (oracle.moves) return moved_objects_kept(v, old_view, state, oracle.before);
    const bool is_old = !oracle.repairs && old_view.volume && v.live == old_view.live;
    const bool is_new = new_view.volume && v.live == new_view.live;
    if (!is_old && !is_new) return "it holds neither the old nor the new set of objects: " + names_of(v.live);
    const std::span<const std::uint8_t> source = is_old ? oracle.before : oracle.after;
    for (const Live& l : v.live) {
        if (!run_matches(l, state, source)) return "the run of " + names_of({l}) + " does not hold its bytes";
    }
    return "";
}

// --- the states of one cut -------------------------------------------------------

// The writes of an epoch that reach the medium whole, and at most one
// that reaches it in part: `count` of its sectors from `from` on.
struct State {
    // One flag per write of the epoch. The torn write's own flag is false, otherwise it would land
    // whole as well.
    std::vector<bool> whole;
    // SIZE_MAX stands for no torn write; no index of a write equals it, so the replay needs no
    // separate test.
    std::size_t torn = SIZE_MAX;
    std::uint64_t from = 0;
    std::uint64_t count = 0;
    // Covers every field, so the set drops only states that are the same in all respects, such as
    // repeated draws.
    auto key() const { return std::tie(whole, torn, from, count); }
    bool operator<(const State& other) const { return key() < other.key(); }
};

std::string describe(const State& s, std::size_t epoch, const std::vector<MediumWrite>& writes) {
    std::string text = "cut " + std::to_string(epoch) + " (" + std::to_string(writes.size()) +
                       " writes since the barrier): whole {";
    bool first = true;
    for (std::size_t i = 0; i < s.whole.size(); ++i) {
        if (!s.whole[i]) continue;
        text += (first ? "" : ",") + std::to_string(i);
        first = false;
    }
    text += "}";
    if (s.torn != SIZE_MAX) {
        text += ", write " + std::to_string(s.torn) + " (" + std::to_string(units_of(writes[s.torn]).count) +
                " sectors from sector " + std::to_string(units_of(writes[s.torn]).first) + ") only its sectors " +
                std::to_string(s.from) + "+" + std::to_string(s.count);
    }
    return text;
}

// Takes subsets of whole writes first, then torn writes. Up to all_up_to writes, every subset is
// taken: at most 64 for 6 writes, 1024 for 10. Above that come none, all, each alone, all but
// each, and random masks, so 7 writes in the bounded count give at most 2 + 14 + 24 = 40.
std::set<State> states_of_cut(const std::vector<MediumWrite>& writes, std::size_t epoch, bool full) {
    const std::size_t n = writes.size();
    std::set<State> states;
    std::mt19937_64 draw(0x16c7a5 + epoch);  // fixed: the same states on every run
    const std::size_t all_up_to = full ? 10 : 6;
    const std::size_t drawn = full ? 300 : 24;

    auto add_whole = [&](std::vector<bool> mask) {
        // Epoch 0 keeps the empty set, because no earlier cut covers the untouched medium.
        if (epoch > 0 && std::none_of(mask.begin(), mask.end(), [](bool b) { return b; }))
            return;  // none of these writes: the state of the cut before with all of its writes
        states.insert({std::move(mask)});
    };
    if (n <= all_up_to) {
        for (std::uint64_t m = 0; m < (std::uint64_t{1} << n); ++m) {
            std::vector<bool> mask(n);
            // Bit i stands for write i: with three writes, m = 5 lands writes 0 and 2.
            for (std::size_t i = 0; i < n; ++i) mask[i] = (m >> i) & 1;
            add_whole(mask);
        }
    } else {
        add_whole(std::vector<bool>(n, false));
        add_whole(std::vector<bool>(n, true));
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<bool> alone(n, false), all_but(n, true);
            alone[i] = true;
            all_but[i] = false;
            add_whole(alone);
            add_whole(all_but);
        }
        for (std::size_t k = 0; k < drawn; ++k) {
            std::vector<bool> mask(n);
            for (std::size_t i = 0; i < n; ++i) mask[i] = (draw() & 1) != 0;
            add_whole(mask);
        }
    }

    for (std::size_t t = 0; t < n; ++t) {
        const std::uint64_t k = units_of(writes[t]).count;
        // A sector lands whole or not at all in this model, so a write of one sector cannot tear.
        if (k < 2) continue;
        // The sector counts of the prefixes that land, and the single sectors.
        std::set<std::uint64_t> prefixes, singles;
        // Short writes (a table run, a track) are torn every way even in the
        // bounded count: they are where sector 0 meets what it describes.
        if (full || k <= 32) {
            // Stops short of k, because a prefix of k would be the whole write. Four sectors give
            // the prefixes 1, 2 and 3.
            for (std::uint64_t p = 1; p < k; ++p) prefixes.insert(p);
            for (std::uint64_t s = 1; s < k; ++s) singles.insert(s);  // sector 0 alone is the prefix of 1
        } else {
            // For 100 sectors these are the prefixes 1, 50 and 99 and the single sector 99. The
            // draws below add values from 1 to k - 1, so they stay inside the write too.
            prefixes = {1, k / 2, k - 1};
            singles = {k - 1};
            for (int d = 0; d < 2; ++d) {
                prefixes.insert(1 + draw() % (k - 1));
                singles.insert(1 + draw() % (k - 1));
            }
        }
        // What lands beside the torn write: nothing, all writes before it, or all others. For
        // write 1 of 3 that is {}, {0} and {0, 2}.
        std::vector<bool> alone(n, false), before(n, false), others(n, true);
        for (std::size_t i = 0; i < t; ++i) before[i] = true;
        others[t] = false;
        for (const auto& context : {alone, before, others}) {
            for (const std::uint64_t p : prefixes) states.insert({context, t, 0, p});
            for (const std::uint64_t s : singles) states.insert({context, t, s, 1});
        }
    }
    return states;
}

// --- the medium, in memory and in the scratch file ---------------------------------

// Puts sectors [first, first + count) of write `w`'s bytes into `m`, noting the sectors.
void land(std::vector<std::uint8_t>& m, const MediumWrite& w, std::uint64_t from, std::uint64_t count,
          std::vector<std::uint64_t>& touched) {
    // `from` counts from the write's first sector. The bounds below clip to the write's bytes:
    // with 512-byte sectors, 100 bytes at offset 1000 put 24 bytes into sector 1 and 76 into
    // sector 2.
    const Units u = units_of(w);
    for (std::uint64_t s = u.first + from; s < u.first + from + count; ++s) {
        const std::uint64_t lo = std::max(s * sector_bytes, w.offset);
        const std::uint64_t hi = std::min((s + 1) * sector_bytes, w.offset + w.bytes.size());
        if (hi > m.size() || lo >= hi) continue;  // beyond the medium: the write failed there
        std::copy(w.bytes.begin() + static_cast<std::ptrdiff_t>(lo - w.offset),
                  w.bytes.begin() + static_cast<std::ptrdiff_t>(hi - w.offset),
                  m.begin() + static_cast<std::ptrdiff_t>(lo));
        touched.push_back(s);
    }
}

// Writes the touched sectors of `m` to the scratch file, in runs.
bool flush(const std::vector<std::uint8_t>& m, int fd, std::vector<std::uint64_t>& touched) {
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (std::size_t i = 0; i < touched.size();) {
        std::size_t j = i + 1;
        while (j < touched.size() && touched[j] == touched[j - 1] + 1) ++j;
        const std::uint64_t from = touched[i] * sector_bytes;
        const std::uint64_t to = std::min<std::uint64_t>((touched[j - 1] + 1) * sector_bytes, m.size());
        if (::pwrite(fd, m.data() + from, to - from, static_cast<off_t>(from)) != static_cast<ssize_t>(to - from)) {
            return false;
        }
        i = j;
    }
    return true;
}

void fail(CrashReport& report, const std::string& why) {
    ++report.failed;
    // Every failure counts, but only the first ten texts are kept.
    if (report.failures.size() < 10) report.failures.push_back(why);
}

}  // namespace

CrashReport replay_crash_states(const CrashOracle& oracle, const WriteLog& log, const std::string& scratch, bool full) {
    CrashReport report;
    report.cuts = log.epochs.size();
    if (log.truncated) fail(report, "the program truncated the medium");
    if (oracle.after.size() != oracle.before.size()) fail(report, "the medium changed its size");

    // Every sector written must be sector 0, the table or a run the program writes.
    write_file(scratch, oracle.before);
    const View old_view = view_of(oracle.kind, oracle.before, scratch);
    write_file(scratch, oracle.after);
    const View new_view = view_of(oracle.kind, oracle.after, scratch);
    if (!old_view.problem.empty() && !oracle.repairs) fail(report, "before the run: " + old_view.problem);
    if (!new_view.problem.empty()) fail(report, "after the run: " + new_view.problem);
    std::vector<SectorRun> allowed = oracle.runs;
    allowed.push_back({0, 1});
    for (const View* v : {&old_view, &new_view}) {
        const auto [first, end] = table_sectors(*v);
        allowed.push_back({first, end - first});
    }
    for (const LoggedWrite& w : writes_of(log)) {
        for (std::uint64_t s = w.first_sector; s < w.first_sector + w.sectors; ++s) {
            const bool inside = std::any_of(allowed.begin(), allowed.end(),
                                            [s](const SectorRun& r) { return s >= r.first && s < r.first + r.count; });
            if (!inside) {
                fail(report, "cut " + std::to_string(w.epoch) + ", write " + std::to_string(w.index) + ": sector " +
                                 std::to_string(s) + " lies outside sector 0, the table and the runs written");
                break;
            }
        }
    }
    if (report.failed > 0) return report;

    write_file(scratch, oracle.before);
    const y8fs::unique_fd fd(::open(scratch.c_str(), O_RDWR | O_CLOEXEC));
    std::vector<std::uint8_t> durable = oracle.before;  // every epoch before the cut
    std::vector<std::uint8_t> state = durable;          // the state judged
    for (std::size_t e = 0; e < log.epochs.size(); ++e) {
        const std::vector<MediumWrite>& writes = log.epochs[e];
        for (const State& s : states_of_cut(writes, e, full)) {
            std::vector<std::uint64_t> touched;
            for (std::size_t i = 0; i < writes.size(); ++i) {
                if (s.whole[i]) land(state, writes[i], 0, units_of(writes[i]).count, touched);
                if (i == s.torn) land(state, writes[i], s.from, s.count, touched);
            }
            ++report.states;
            if (!flush(state, fd.fd, touched)) {
                fail(report, "the scratch image cannot be written");
                return report;
            }
            const std::string why = judge(oracle, old_view, new_view, state, scratch, report);
            if (!why.empty()) fail(report, describe(s, e, writes) + ": " + why);
            for (const std::uint64_t sector : touched) {
                const std::uint64_t from = sector * sector_bytes;
                const std::uint64_t to = std::min<std::uint64_t>(from + sector_bytes, state.size());
                std::copy(durable.begin() + static_cast<std::ptrdiff_t>(from),
                          durable.begin() + static_cast<std::ptrdiff_t>(to),
                          state.begin() + static_cast<std::ptrdiff_t>(from));
            }
            if (!flush(state, fd.fd, touched)) {
                fail(report, "the scratch image cannot be written");
                return report;
            }
        }
        std::vector<std::uint64_t> touched;
        for (const MediumWrite& w : writes) land(durable, w, 0, units_of(w).count, touched);
        state = durable;
        if (!flush(state, fd.fd, touched)) {
            fail(report, "the scratch image cannot be written");
            return report;
        }
    }
    if (state != oracle.after) fail(report, "the log replayed whole does not give the medium after the run");
    return report;
}

std::string judge_crash_state(const CrashOracle& oracle, std::span<const std::uint8_t> state,
                              const std::string& scratch) {
    write_file(scratch, oracle.before);
    const View old_view = view_of(oracle.kind, oracle.before, scratch);
    write_file(scratch, oracle.after);
    const View new_view = view_of(oracle.kind, oracle.after, scratch);
    // Written last, because judge opens the scratch file and must find the state there, not one of
    // the two images used for the views.
    write_file(scratch, state);
    CrashReport report;
    return judge(oracle, old_view, new_view, state, scratch, report);
}

}  // namespace y8test
