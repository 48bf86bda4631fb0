#include "floppy_fake.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "dos_services.h"

namespace y8fake {

namespace {
Machine the_machine;
}

// The reference stays valid across reset(), which assigns to the same object.
Machine& machine() { return the_machine; }
void reset() {
    // A fresh machine on the old disk's storage, cleared: the fuzz harnesses
    // reset it for every run.
    std::vector<std::uint8_t> disk = std::move(the_machine.disk);
    // This also restores the full size if a test had changed it.
    disk.assign(disk_size, 0);
    the_machine = Machine{.disk = std::move(disk)};
}

std::vector<int> Machine::sectors_tried() const {
    std::vector<int> sectors;
    // Failed attempts are included, and a run of several sectors appears once, by its first
    // sector.
    for (const Attempt& a : attempts) sectors.push_back(a.linear());
    return sectors;
}

namespace {

using y8fs::floppy_cylinders, y8fs::floppy_heads, y8fs::floppy_sectors_per_track;

// The byte offset of the run on the disk, or -1 when the drive cannot reach it.
long RunOffset(std::uint8_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector,
               std::size_t buffer_size) {
    if (count < 1 || cylinder >= floppy_cylinders || head >= floppy_heads || sector < 1 ||
        sector + count - 1 > floppy_sectors_per_track) {
        return -1;
    }
    if (buffer_size < count * 512u) return -1;
    const long offset = ((cylinder * long{floppy_heads} + head) * floppy_sectors_per_track + sector - 1) * 512;
    if (offset + count * 512L > static_cast<long>(the_machine.disk.size())) return -1;
    return offset;
}

bool Attempted(bool write, std::uint16_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector,
               bool ok) {
    // Call this once per transfer, and use its result rather than the `ok` passed in. A transfer
    // that was going to fail anyway still uses up one of `failures`.
    Machine& m = the_machine;
    if (m.failures > 0) {
        --m.failures;
        ok = false;
    }
    m.attempts.push_back({write, count, cylinder, head, sector, ok, m.console.size()});
    return ok;
}

bool WriteProtectedNow() {
    const Machine& m = the_machine;
    // Only successful writes count: with a limit of 2, two writes pass and the third is refused;
    // with 0 the first is refused already.
    return m.write_protected || (m.writes_until_protected && m.writes_done >= *m.writes_until_protected);
}

void Written(long offset, std::span<const std::uint8_t> bytes) {
    Machine& m = the_machine;
    std::copy(bytes.begin(), bytes.end(), m.disk.begin() + offset);
    // A run of several sectors is one entry here and one step of `writes_done`. Entries with the
    // same flush count had no successful flush between them.
    m.writes.push_back({static_cast<std::size_t>(offset), {bytes.begin(), bytes.end()}, m.flushes});
    ++m.writes_done;
}

}  // namespace
}  // namespace y8fake

using y8fake::the_machine;

bool BiosDiskRead(std::uint8_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector,
                  std::span<std::uint8_t> buffer) {
    const long offset = y8fake::RunOffset(count, cylinder, head, sector, buffer.size());
    const bool ok = y8fake::Attempted(false, count, cylinder, head, sector, offset >= 0);
    // On failure the buffer is left untouched.
    if (ok) std::copy_n(the_machine.disk.begin() + offset, count * 512, buffer.begin());
    return ok;
}

bool BiosDiskWrite(std::uint8_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector,
                   std::span<const std::uint8_t> buffer) {
    const long offset = y8fake::RunOffset(count, cylinder, head, sector, buffer.size());
    const bool ok = y8fake::Attempted(true, count, cylinder, head, sector, offset >= 0 && !y8fake::WriteProtectedNow());
    // A larger buffer is allowed; only the sectors asked for are stored.
    if (ok) y8fake::Written(offset, buffer.first(count * 512u));
    return ok;
}

bool DiskWriteRun(std::uint16_t first, std::uint16_t count, std::span<const std::uint8_t> buffer) {
    const long offset = first * 512L;
    using y8fs::floppy_heads, y8fs::floppy_sectors_per_track;
    const bool reachable = count >= 1 && std::uint32_t{first} + count <= y8fs::floppy_sectors &&
                           buffer.size() >= count * 512u &&
                           offset + count * 512L <= static_cast<long>(the_machine.disk.size());
    const bool ok = y8fake::Attempted(
        true, count, static_cast<std::uint8_t>(first / (floppy_heads * floppy_sectors_per_track)),
        static_cast<std::uint8_t>(first / floppy_sectors_per_track % floppy_heads),
        static_cast<std::uint8_t>(first % floppy_sectors_per_track + 1), reachable && !y8fake::WriteProtectedNow());
    if (ok) y8fake::Written(offset, buffer.first(count * 512u));
    return ok;
}

bool DiskFlush() {
    // A failed flush leaves the count alone, so it never appears as a barrier between logged
    // writes.
    if (the_machine.flush_fails) return false;
    ++the_machine.flushes;
    return true;
}

bool BiosDriveParameters(DriveParameters& parameters) {
    if (the_machine.no_drive_parameters) return false;
    // Cylinders and heads are given as the highest number, counted from 0; sectors count from 1,
    // so their highest number is the count itself.
    parameters = {y8fs::floppy_cylinders - 1, y8fs::floppy_sectors_per_track, y8fs::floppy_heads - 1};
    return true;
}

void ReportDiskFailure() { ++the_machine.failure_reports; }

// One program at a time runs on the fake: a claim always holds.
void ClaimDrive(DriveUse use) { the_machine.claims.push_back(use == DriveUse::Write ? 'w' : 'r'); }

bool IsDriveMedium(std::string_view) { return false; }

bool DriveMediumSize(std::uint64_t& bytes) {
    bytes = the_machine.disk.size();
    return true;
}

bool KeyAvailable() { return true; }
void WaitKeyAvailable() {}

std::uint8_t ReadKey() {
    // The ESC given for an empty queue is counted too, so `keys_read` can exceed the number of
    // keys queued.
    ++the_machine.keys_read;
    if (the_machine.keys.empty()) return 27;
    const std::uint8_t key = the_machine.keys.front();
    the_machine.keys.pop_front();
    return key;
}

void DiscardTypeahead() {
    ++the_machine.discards;
    // Keys a test queued in advance are lost as well, so a prompt that discards typeahead first
    // then reads ESC.
    the_machine.keys.clear();
}

void SetTypematicRate(std::uint8_t delay_code, std::uint8_t rate_code) {
    the_machine.typematic.emplace_back(delay_code, rate_code);
}

void ConsoleWrite(std::string_view text) {
    // Colour and mode markers go to `screen` alone, which keeps `console` and the sizes logged
    // with attempts free of them.
    the_machine.console += text;
    the_machine.screen += text;
}

void SetTextColour(std::uint8_t colour) { the_machine.screen += "{" + std::to_string(colour) + "}"; }
void SetTextMode() { the_machine.screen += "{text mode}"; }
void ClearScreen() { the_machine.screen += "{clear}"; }
void SetVideoMode(std::uint8_t mode) { the_machine.screen += "{video mode " + std::to_string(mode) + "}"; }

void ErrorLine(std::string_view line) {
    the_machine.errors += line;
    the_machine.errors += '\n';
}

bool ConsoleIsTerminal() { return the_machine.console_is_terminal; }

void StartServices() { ++the_machine.starts; }

std::uint8_t* DosAllocate(std::size_t size) {
    if (the_machine.refuse_memory) return nullptr;
    // The block comes zeroed, and is null when the host has no memory, just as when refusal is
    // set.
    return new (std::nothrow) std::uint8_t[size]();
}

void DosFree(std::uint8_t* block) { delete[] block; }

void ProgramEnd(int status) {
    // Throwing comes before any output and unwinds the program's stack, whereas std::exit below
    // does not destroy the callers' local objects.
    if (the_machine.end_by_throwing) throw y8fake::ProgramEnded{status};
    const std::string report = the_machine.console + "\n--- errors\n" + the_machine.errors +
                               "--- keys read: " + std::to_string(the_machine.keys_read) +
                               "\n--- attempts: " + std::to_string(the_machine.attempts.size()) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, report.data(), report.size());
    std::exit(status);
}
