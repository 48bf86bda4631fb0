// Drive A: on Linux: the image file or block device named by Y8_DRIVE_A
// (unset or empty: /dev/fd0), seen as a 1.44 MB 3.5-inch drive.
//
// Each transfer opens the medium afresh, so that a disk "inserted" after a
// failure (the image created, its permissions changed) is seen at the next
// attempt. A medium never grows: a write beyond its end fails. An image
// without any write permission bit is write-protected, also for root.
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
    int fd;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// The byte position of the run, or -1 when it leaves the geometry or crosses
// the end of a track.
off_t RunOffset(std::uint8_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector) {
    if (count < 1 || cylinder >= cylinders || head >= heads || sector < 1 ||
        sector + count - 1 > sectors_per_track) {
        return -1;
    }
    const long linear = (cylinder * heads + head) * sectors_per_track + sector - 1;
    return static_cast<off_t>(linear) * static_cast<off_t>(y8fs::sector_size);
}

std::string NoSuchSector(std::uint8_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector) {
    return "no such sector (cylinder " + std::to_string(cylinder) + ", head " + std::to_string(head) +
           ", sector " + std::to_string(sector) + ", count " + std::to_string(count) + ")";
}

}  // namespace

bool BiosDiskRead(std::uint8_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector,
                  std::span<std::uint8_t> buffer) {
    const off_t offset = RunOffset(count, cylinder, head, sector);
    if (offset < 0) return Fail(NoSuchSector(count, cylinder, head, sector));
    const std::size_t size = count * y8fs::sector_size;
    if (buffer.size() < size) return Fail("no disk buffer");
    const Descriptor medium(::open(DrivePath().c_str(), O_RDONLY | O_CLOEXEC));
    if (medium.fd < 0) return Fail(std::strerror(errno));
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(medium.fd, buffer.data() + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(std::strerror(errno));
        if (n == 0) return Fail("the sectors lie beyond the end of the medium");
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool BiosDiskWrite(std::uint8_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector,
                   std::span<const std::uint8_t> buffer) {
    const off_t offset = RunOffset(count, cylinder, head, sector);
    if (offset < 0) return Fail(NoSuchSector(count, cylinder, head, sector));
    const std::size_t size = count * y8fs::sector_size;
    if (buffer.size() < size) return Fail("no disk buffer");
    const std::string path = DrivePath();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(std::strerror(errno));
    if (S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) return Fail("write-protected");
    const Descriptor medium(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (medium.fd < 0) return Fail(std::strerror(errno));
    if (S_ISREG(st.st_mode) && offset + static_cast<off_t>(size) > st.st_size) {
        return Fail("the sectors lie beyond the end of the medium");
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(medium.fd, buffer.data() + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(std::strerror(errno));
        if (n == 0) return Fail("the sectors lie beyond the end of the medium");
        done += static_cast<std::size_t>(n);
    }
    // On the medium before the next write: a program stopped between two
    // writes leaves exactly the writes before the stop.
    if (::fsync(medium.fd) != 0) return Fail(std::strerror(errno));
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
