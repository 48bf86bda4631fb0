// Power cuts, replayed: from the medium before a run and the recorder's log
// of its writes and barriers (write_record.cpp), every state that a cut at
// any moment of the run may leave on the medium, each judged by the checker
// and by what the volume must hold.
//
// The model: a barrier (a sync or a close) puts every write before it on
// the medium. Of the writes since the last barrier, any may have reached the
// medium and any not, in any order, and a write of several sectors may have
// reached it in part; a sector is written whole or not at all.
//
// Where to cut: a cut while the writes between barrier i and barrier i+1
// (an epoch) are under way leaves the epochs before whole and some of the
// epoch's writes issued so far. A write issued so far is one of the epoch's
// writes, so every such state is also one of the states of a cut just before
// barrier i+1, with all of the epoch's writes issued. One cut per epoch,
// with the writes after the last barrier as the last epoch, thus covers a
// cut at every moment of the run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "process.h"

namespace y8test {

struct MediumWrite {
    std::uint64_t offset = 0;  // in bytes
    std::vector<std::uint8_t> bytes;
};

// The log read back: epochs[i] holds the writes between barrier i - 1 and
// barrier i; the last epoch holds the writes after the last barrier (often
// none). Only a sync (fsync and the like) is a barrier: a close makes
// nothing durable on a real machine, so the writes before it may still be
// lost or reordered with later ones. synced[i] tells whether barrier i was
// a sync: true for all but the last epoch.
struct WriteLog {
    std::vector<std::vector<MediumWrite>> epochs;
    std::vector<bool> synced;
    std::size_t barriers = 0;
    bool truncated = false;  // the program truncated the medium
};

// Runs are recorded by preloading the recorder: `medium` names the device
// or image file, `log` the log, which this empties first.
void add_write_record(RunOptions& options, const std::string& medium, const std::string& log);
// Nothing when the log cannot be read or ends inside a record.
[[nodiscard]] std::optional<WriteLog> read_write_log(const std::string& path);

// Where a write lands, sector by sector: the epoch, the write within it,
// its first sector and how many sectors it covers.
struct LoggedWrite {
    std::size_t epoch = 0;
    std::size_t index = 0;
    std::uint64_t first_sector = 0;
    std::uint64_t sectors = 0;
};
[[nodiscard]] std::vector<LoggedWrite> writes_of(const WriteLog& log);

enum class VolumeKind { partition, floppy };

struct SectorRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// What every state must keep. The old set of objects is what `before`
// holds, the new set what `after` (the medium after the complete run)
// holds; a state holds one of them, each live entry's run with the bytes of
// the medium it comes from.
struct CrashOracle {
    VolumeKind kind = VolumeKind::partition;
    std::vector<std::uint8_t> before;
    std::vector<std::uint8_t> after;
    // The sectors the program may write besides sector 0 and the table: the
    // run of the object it stores, and the like.
    std::vector<SectorRun> runs;
    // The program is the repair of a damaged `before`: every state must be
    // repaired (by one more repair, giving up entries when `give_up`) to one
    // that checks clean and holds the new set of objects.
    bool repairs = false;
    bool give_up = false;
    // The program moves objects (a compaction): a state holds the old set of
    // objects by name, each live entry's run with the bytes that the entry of
    // that name pointed to before, at whatever slot and run.
    bool moves = false;
};

struct CrashReport {
    std::size_t cuts = 0;               // epochs, each a cut point
    std::size_t states = 0;             // states judged
    std::size_t failed = 0;             // states that failed
    std::size_t repaired = 0;           // states that passed only after a repair
    std::vector<std::string> failures;  // the first few, each with why
};

// How many states: every one the model allows (subsets of up to 10 writes,
// every tear) when `full`; else a bounded draw of them, always with each
// write alone, all but one, and the first and last tear points.
// Y8_CRASH_FULL=1 in the environment (make crash) asks for the full count.
[[nodiscard]] bool crash_full_from_environment();

// Replays every state on the image file `scratch` (overwritten) and judges
// it. A state that the checker finds problems in, none of them unsafe for a
// writer, passes when one repair (volcheck --repair, without -y) makes it
// check clean with the old or the new set of objects; it is counted in
// `repaired`. The repair runs on `scratch` + ".repair".
[[nodiscard]] CrashReport replay_crash_states(const CrashOracle& oracle, const WriteLog& log,
                                              const std::string& scratch, bool full);

// Judges one medium `state` as replay_crash_states judges each state of a
// cut (the oracle's rules but that of the sectors written): empty when it
// passes, else why not. `scratch` (and `scratch` + ".repair") as there.
[[nodiscard]] std::string judge_crash_state(const CrashOracle& oracle, std::span<const std::uint8_t> state,
                                            const std::string& scratch);

}  // namespace y8test
