// Drive A: on Linux: the image file or block device named by Y8_DRIVE_A
// (unset or empty: /dev/fd0), seen as a 1.44 MB 3.5-inch drive. A machine
// without /dev/fd0 has no default drive: the first transfer ends the
// program, saying so, instead of asking for a disk.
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
// Drive A: must be an image file or a block device: anything else (a FIFO,
// a directory, a socket, a character device) is no disk, found by stat
// before any open, and opened never without O_NONBLOCK, so that nothing a
// path names can make a transfer wait.
//
// ClaimDrive locks the medium (flock, never waited for) through a
// descriptor of its own, held for the program's life whatever the transfers
// open and close: shared for a reader, exclusive for a writer. A transfer
// that finds another file at the path (a disk inserted or changed) moves the
// claim to it before using it.
//
// The calls that reach the medium: stat, open (O_RDONLY or O_RDWR, with
// O_CLOEXEC and O_NONBLOCK) and fstat when it is opened, flock on the
// claim's descriptor, pread and pwrite for transfers, fsync for DiskFlush
// only, and close.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dos_services.h"
#include "y8fs_format.h"

namespace {

// Why the last transfer failed, for ReportDiskFailure.
std::string last_failure;

constexpr const char* default_drive = "/dev/fd0";

// Whether Y8_DRIVE_A names drive A:; else it is the default drive.
bool DriveNamed() {
    const char* path = std::getenv("Y8_DRIVE_A");
    return path != nullptr && *path != '\0';
}

std::string DrivePath() { return DriveNamed() ? std::getenv("Y8_DRIVE_A") : default_drive; }

// The default drive missing from the machine is no empty drive that a disk
// could be put into: asking for one would ask forever. The program ends
// with the one line that says where drive A: is named.
void EndWithoutDrive() {
    ErrorLine(std::string("drive A: (") + default_drive +
              "): no such drive on this machine; set Y8_DRIVE_A to a floppy image or device");
    ProgramEnd(1);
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
    std::string path;  // the path it was opened by
    dev_t device = 0;  // and the file that was then
    ino_t inode = 0;
    bool writable = false;   // opened for reading and writing
    bool unflushed = false;  // written to since the last flush
};
Medium drive;

// The program's claim on drive A:.
struct Claim {
    bool wanted = false;
    bool exclusive = false;
    Descriptor descriptor;  // locked; open on the file below
    dev_t device = 0;
    ino_t inode = 0;
};
Claim claim;

bool WriteProtected(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0; }

bool IsDisk(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

// Why a file that is no disk image or block device is no disk.
std::string NoDisk(const struct stat& st) {
    const char* what = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                                              : "a special file";
    return std::string("not a disk image or a block device, but ") + what;
}

bool SameFile(const struct stat& a, dev_t device, ino_t inode) { return a.st_dev == device && a.st_ino == inode; }

// Opens `path` without ever waiting on it (a FIFO put in place after a
// stat), then lets its transfers block as usual.
int OpenDisk(const std::string& path, int access) {
    const int fd = ::open(path.c_str(), access | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

// The claim held on the disk file `st` found at `path`, taken or moved to
// it when not; false, with the reason, when it cannot be opened there. A
// claim of another program that conflicts ends the program.
bool HoldClaim(const std::string& path, const struct stat& st) {
    if (!claim.wanted) return true;
    if (claim.descriptor.fd >= 0 && SameFile(st, claim.device, claim.inode)) return true;
    int fd = OpenDisk(path, O_RDONLY);
    if (fd < 0 && errno == EACCES) fd = OpenDisk(path, O_WRONLY);
    if (fd < 0) return Fail(std::strerror(errno));
    Descriptor opened;
    opened.reset(fd);
    struct stat now {};
    if (::fstat(fd, &now) != 0) return Fail(std::strerror(errno));
    if (!IsDisk(now)) return Fail(NoDisk(now));
    if (::flock(fd, (claim.exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int error = errno;
        ErrorLine("drive A: (" + path + "): " +
                  (error == EWOULDBLOCK ? std::string("in use by another program")
                                        : "cannot be locked: " + std::string(std::strerror(error))));
        ProgramEnd(1);
    }
    claim.descriptor.reset(opened.fd);
    opened.fd = -1;
    claim.device = now.st_dev;
    claim.inode = now.st_ino;
    return true;
}

// Drive A: ready for a transfer, opened for writing when `write`; `st` is the
// medium as it is now. false, with the reason, when there is no medium or it
// cannot be written.
bool Reach(bool write, struct stat& st) {
    const std::string path = DrivePath();
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT && !DriveNamed()) EndWithoutDrive();
        drive.descriptor.reset();
        return Fail(std::strerror(errno));
    }
    if (!IsDisk(st)) {
        drive.descriptor.reset();
        return Fail(NoDisk(st));
    }
    const bool same = drive.descriptor.fd >= 0 && path == drive.path && SameFile(st, drive.device, drive.inode);
    if (!same) drive.descriptor.reset();
    if (write && WriteProtected(st)) return Fail("write-protected");
    if (!HoldClaim(path, st)) return false;
    if (same && (drive.writable || !write)) return true;

    drive.descriptor.reset(OpenDisk(path, write ? O_RDWR : O_RDONLY));
    if (drive.descriptor.fd < 0) return Fail(std::strerror(errno));
    // The file opened, which may have been put in place after the stat.
    if (::fstat(drive.descriptor.fd, &st) != 0) {
        const std::string why = std::strerror(errno);
        drive.descriptor.reset();
        return Fail(why);
    }
    if (!IsDisk(st)) {
        drive.descriptor.reset();
        return Fail(NoDisk(st));
    }
    if (claim.wanted && !SameFile(st, claim.device, claim.inode)) {
        // Changed between the claim and the open: the next attempt claims it.
        drive.descriptor.reset();
        return Fail("the disk was changed while it was opened");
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
    return "no such sector (cylinder " + std::to_string(cylinder) + ", head " + std::to_string(head) + ", sector " +
           std::to_string(sector) + ", count " + std::to_string(count) + ")";
}

// The linear sector of the run, or -1 when it leaves the geometry or crosses
// the end of a track.
long TrackRun(std::uint8_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector) {
    if (count < 1 || cylinder >= y8fs::floppy_cylinders || head >= y8fs::floppy_heads || sector < 1 ||
        sector + count - 1 > y8fs::floppy_sectors_per_track) {
        return -1;
    }
    return (cylinder * y8fs::floppy_heads + head) * y8fs::floppy_sectors_per_track + sector - 1;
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
    if (count < 1 || std::uint32_t{first} + count > y8fs::floppy_sectors) {
        // Named by its first sector, as a transfer of the drive would be.
        return Fail(NoSuchSector(count, first / (y8fs::floppy_heads * y8fs::floppy_sectors_per_track),
                                 first / y8fs::floppy_sectors_per_track % y8fs::floppy_heads,
                                 first % y8fs::floppy_sectors_per_track + 1));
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
    parameters = {y8fs::floppy_cylinders - 1, y8fs::floppy_sectors_per_track, y8fs::floppy_heads - 1};
    return true;
}

void ReportDiskFailure() {
    if (last_failure.empty()) return;
    ErrorLine("drive A: (" + DrivePath() + "): " + last_failure);
}

void ClaimDrive(DriveUse use) {
    claim.wanted = true;
    claim.exclusive = use == DriveUse::Write;
    // With no disk, or no disk kind, the first transfer says why.
    struct stat st {};
    const std::string path = DrivePath();
    if (::stat(path.c_str(), &st) == 0 && IsDisk(st)) (void)HoldClaim(path, st);
}

bool IsDriveMedium(std::string_view name) {
    struct stat medium {};
    if (::stat(DrivePath().c_str(), &medium) != 0) return false;
    const std::string path(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && SameFile(st, medium.st_dev, medium.st_ino)) return true;
    return ::stat(path.c_str(), &st) == 0 && SameFile(st, medium.st_dev, medium.st_ino);
}

bool DriveMediumSize(std::uint64_t& bytes) {
    struct stat st {};
    const std::string path = DrivePath();
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        bytes = static_cast<std::uint64_t>(st.st_size);
        return true;
    }
    if (!S_ISBLK(st.st_mode)) return false;
    Descriptor device;
    device.reset(OpenDisk(path, O_RDONLY));
    std::uint64_t size = 0;
    if (device.fd < 0 || ::ioctl(device.fd, BLKGETSIZE64, &size) != 0) return false;
    bytes = size;
    return true;
}
