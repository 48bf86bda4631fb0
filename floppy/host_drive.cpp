// Drive A: on Linux: the image file or block device named by Y8_DRIVE_A
// (unset or empty: /dev/fd0), seen as a 1.44 MB 3.5-inch drive.
//
// The medium stays open from one transfer to the next. Every transfer looks
// at the path afresh (one stat) and opens it again only when it names another
// file now, or when a write needs a descriptor that was opened for reading:
// so a disk "inserted" after a failure (the image created, renamed into
// place), a changed disk and a changed write-protect tab are all seen at the
// next attempt, as when each transfer opened the medium. A transfer that
// fails on the medium itself drops the descriptor, so that the next series
// starts from a fresh open. A medium never grows: a write beyond its end
// fails. An image without any write permission bit is write-protected, also
// for root.
//
// The calls that reach the medium: stat, open (O_RDONLY or O_RDWR, with
// O_CLOEXEC) and fstat when it is opened, pread and pwrite for transfers,
// fsync for DiskFlush only, and close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dos_services.h"
#include "y8fs_format.h"

namespace {

constexpr int cylinders = 80;
constexpr int heads = 2;
constexpr int sectors_per_track = 18;
constexpr long medium_sectors = cylinders * heads * sectors_per_track;

// Why the last transfer failed, for ReportDiskFailure.
std::string last_failure;

std::string DrivePath() {
    const char* path = std::getenv("Y8_DRIVE_A");
    return path != nullptr && *path != '\0' ? path : "/dev/fd0";
}

bool Fail(const std::string& why) {
    last_failure = why;
    return false;
}

// A descriptor that closes itself.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset(int value = -1) {
        if (fd >= 0) ::close(fd);
        fd = value;
    }
};

// Drive A: as it is held between transfers.
struct Medium {
    Descriptor descriptor;
    std::string path;       // the path it was opened by
    dev_t device = 0;       // and the file that was then
    ino_t inode = 0;
    bool writable = false;  // opened for reading and writing
    bool unflushed = false; // written to since the last flush
};
Medium drive;

bool WriteProtected(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0; }

// Drive A: ready for a transfer, opened for writing when `write`; `st` is the
// medium as it is now. false, with the reason, when there is no medium or it
// cannot be written.
bool Reach(bool write, struct stat& st) {
    const std::string path = DrivePath();
    if (::stat(path.c_str(), &st) != 0) {
        drive.descriptor.reset();
        return Fail(std::strerror(errno));
    }
    const bool same = drive.descriptor.fd >= 0 && path == drive.path && st.st_dev == drive.device &&
                      st.st_ino == drive.inode;
    if (!same) drive.descriptor.reset();
    if (write && WriteProtected(st)) return Fail("write-protected");
    if (same && (drive.writable || !write)) return true;

    drive.descriptor.reset(::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    if (drive.descriptor.fd < 0) return Fail(std::strerror(errno));
    // The file opened, which may have been put in place after the stat.
    if (::fstat(drive.descriptor.fd, &st) != 0) {
        const std::string why = std::strerror(errno);
        drive.descriptor.reset();
        return Fail(why);
    }
    drive.path = path;
    drive.device = st.st_dev;
    drive.inode = st.st_ino;
    drive.writable = write;
    if (write && WriteProtected(st)) return Fail("write-protected");
    return true;
}

// A failure of the medium itself: the next attempt opens it afresh.
bool MediumFailed() {
    const std::string why = std::strerror(errno);
    drive.descriptor.reset();
    return Fail(why);
}

std::string NoSuchSector(long count, long cylinder, long head, long sector) {
    return "no such sector (cylinder " + std::to_string(cylinder) + ", head " + std::to_string(head) +
           ", sector " + std::to_string(sector) + ", count " + std::to_string(count) + ")";
}

// The linear sector of the run, or -1 when it leaves the geometry or crosses
// the end of a track.
long TrackRun(std::uint8_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector) {
    if (count < 1 || cylinder >= cylinders || head >= heads || sector < 1 ||
        sector + count - 1 > sectors_per_track) {
        return -1;
    }
    return (cylinder * heads + head) * sectors_per_track + sector - 1;
}

constexpr off_t ByteOffset(long linear) { return static_cast<off_t>(linear) * static_cast<off_t>(y8fs::sector_size); }

bool ReadAt(off_t offset, std::span<std::uint8_t> bytes) {
    struct stat st {};
    if (!Reach(false, st)) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(drive.descriptor.fd, bytes.data() + done, bytes.size() - done,
                                  offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return MediumFailed();
        if (n == 0) return Fail("the sectors lie beyond the end of the medium");
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAt(off_t offset, std::span<const std::uint8_t> bytes) {
    struct stat st {};
    if (!Reach(true, st)) return false;
    if (S_ISREG(st.st_mode) && offset + static_cast<off_t>(bytes.size()) > st.st_size) {
        return Fail("the sectors lie beyond the end of the medium");
    }
    drive.unflushed = true;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(drive.descriptor.fd, bytes.data() + done, bytes.size() - done,
                                   offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return MediumFailed();
        if (n == 0) return Fail("the sectors lie beyond the end of the medium");
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool BiosDiskRead(std::uint8_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector,
                  std::span<std::uint8_t> buffer) {
    const long linear = TrackRun(count, cylinder, head, sector);
    if (linear < 0) return Fail(NoSuchSector(count, cylinder, head, sector));
    const std::size_t size = count * y8fs::sector_size;
    if (buffer.size() < size) return Fail("no disk buffer");
    return ReadAt(ByteOffset(linear), buffer.first(size));
}

bool BiosDiskWrite(std::uint8_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector,
                   std::span<const std::uint8_t> buffer) {
    const long linear = TrackRun(count, cylinder, head, sector);
    if (linear < 0) return Fail(NoSuchSector(count, cylinder, head, sector));
    const std::size_t size = count * y8fs::sector_size;
    if (buffer.size() < size) return Fail("no disk buffer");
    return WriteAt(ByteOffset(linear), buffer.first(size));
}

bool DiskWriteRun(std::uint16_t first, std::uint16_t count, std::span<const std::uint8_t> buffer) {
    if (count < 1 || first + count > medium_sectors) {
        // Named by its first sector, as a transfer of the drive would be.
        return Fail(NoSuchSector(count, first / (heads * sectors_per_track), first / sectors_per_track % heads,
                                 first % sectors_per_track + 1));
    }
    const std::size_t size = count * y8fs::sector_size;
    if (buffer.size() < size) return Fail("no disk buffer");
    return WriteAt(ByteOffset(first), buffer.first(size));
}

bool DiskFlush() {
    if (!drive.unflushed) return true;
    if (drive.descriptor.fd < 0) {
        // Dropped after a failure: the writes before it are the file's, and
        // an fsync of any descriptor of the file waits for them.
        struct stat st {};
        if (!Reach(false, st)) return false;
    }
    if (::fsync(drive.descriptor.fd) != 0 && errno != EINVAL) return MediumFailed();
    // EINVAL: a special file that keeps nothing to wait for.
    drive.unflushed = false;
    return true;
}

bool BiosDriveParameters(DriveParameters& parameters) {
    // The drive type, as a PC BIOS reports it, whatever the medium.
    parameters = {cylinders - 1, sectors_per_track, heads - 1};
    return true;
}

void ReportDiskFailure() {
    if (last_failure.empty()) return;
    ErrorLine("drive A: (" + DrivePath() + "): " + last_failure);
}
