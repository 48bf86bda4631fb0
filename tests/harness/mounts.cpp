#include "mounts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "process.h"

namespace y8test {

std::string fuse_unavailable() {
    if (::access("/dev/fuse", F_OK) != 0) return "no /dev/fuse on this machine: the mount tests need it";
    // Being there is not enough: where it is root's alone, a normal user's
    // mount cannot be made.
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        return std::string("/dev/fuse cannot be opened by uid ") + std::to_string(::geteuid()) + " (" +
               std::strerror(errno) + "): the mount tests need it";
    }
    ::close(fuse);
    const std::string path = find_tool("fusermount3");
    if (path.empty()) return "no fusermount3 on this machine";
    // A normal user's mount is made by fusermount3 as root.
    struct stat program {};
    if (::geteuid() != 0 &&
        (::stat(path.c_str(), &program) != 0 || program.st_uid != 0 || (program.st_mode & S_ISUID) == 0)) {
        return path + " is not setuid root: a normal user's mount needs it";
    }
    return "";
}

bool is_mounted(const std::string& mountpoint) {
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        // The fifth field is compared as plain text, so the caller must spell the path exactly as
        // the kernel lists it.
        if (point == mountpoint) return true;
    }
    return false;
}

bool wait_unlocked(const std::string& path) {
    return wait_for([&path] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // LOCK_NB makes a held lock fail at once, so that wait_for can keep its limit; the close
        // below gives up a lock won here.
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    });
}

}  // namespace y8test
