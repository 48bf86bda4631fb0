// Who holds the lock on a medium: the kernel's list of locks names the file
// and the process that took the lock, which may have ended since, leaving
// the lock to a child (a daemon's parent returns once the daemon runs).
// The lock lines of the processes' descriptors name the holders that are.
#include "lock_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "y8fs.h"

namespace {

// The file a lock line names: "MAJ:MIN:INODE", major and minor in hex, as
// the kernel writes them.
std::string lock_key(const struct stat& st) {
    char key[64];
    std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return key;
}

// Whether a lock line ("1: FLOCK  ADVISORY  WRITE 1234 00:2f:5678 0 EOF")
// is a held lock on the file of `key`, with the pid it carries in `pid`.
// Lines of waiters ("1: -> FLOCK ...") hold nothing.
bool held_lock(std::string_view line, const std::string& key, long* pid) {
    if (line.find("->") != std::string_view::npos) return false;
    const std::size_t at = line.find(" " + key + " ");
    if (at == std::string_view::npos) return false;
    const std::size_t space = line.find_last_of(' ', at == 0 ? 0 : at - 1);
    if (space == std::string_view::npos) return false;
    *pid = std::strtol(std::string(line.substr(space + 1, at - space - 1)).c_str(), nullptr, 10);
    return true;
}

// The whole text of the file at `path`, or "".
std::string read_list(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The pids of the lines of the text file at `path` that hold the lock of
// `key`, in `pids` when not null; whether there is one.
bool names_lock(const std::string& path, const std::string& key, std::vector<long>* pids) {
    const std::string text = read_list(path);
    bool found = false;
    long pid = 0;
    for (std::size_t at = 0; at < text.size() && (!found || pids != nullptr);) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (!held_lock(line, key, &pid)) continue;
        found = true;
        if (pids != nullptr) pids->push_back(pid);
    }
    return found;
}

// Whether a descriptor of process `pid` holds the lock of `key`.
bool holds(long pid, const std::string& key) {
    const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR* dir = ::opendir(fdinfo.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        found = names_lock(fdinfo + "/" + entry->d_name, key, nullptr);
    }
    ::closedir(dir);
    return found;
}

// The process's name, which any process sets for itself: bytes outside
// printable ASCII are shown escaped, so that none drives a terminal.
std::string process_name(long pid) {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
    if (file == nullptr) return "?";
    char name[64] = "";
    const bool read = std::fgets(name, sizeof name, file) != nullptr;
    std::fclose(file);
    std::string text = read ? name : "?";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return y8fs_escaped(text);
}

}  // namespace

std::string y8fs_lock_holders(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "";
    const std::string key = lock_key(st);
    // The kernel's list is made a page at a time: a lock let go of elsewhere
    // between two pages moves the lines after it back, and one of them may
    // be missed. The lock that refused the caller is held, so its line is
    // looked for again where it is missing.
    // A range lock of an open file description names no process (-1); its
    // holder took the advisory lock of the whole file beside it, whose line
    // names it.
    std::vector<long> takers;
    for (int attempt = 0; attempt < 5 && takers.empty(); ++attempt) {
        (void)names_lock("/proc/locks", key, &takers);
        takers.erase(std::remove_if(takers.begin(), takers.end(), [](long pid) { return pid <= 0; }), takers.end());
    }
    if (takers.empty()) return "";
    // A process may hold several locks on the file, on descriptors of its own.
    std::sort(takers.begin(), takers.end());
    takers.erase(std::unique(takers.begin(), takers.end()), takers.end());
    std::vector<long> holders;
    for (const long pid : takers) {
        if (holds(pid, key)) holders.push_back(pid);
    }
    if (holders.size() < takers.size()) {
        // A process that took a lock has ended, leaving it to another: look
        // for the descriptors that hold them now.
        holders.clear();
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return "";
        for (const dirent* entry; (entry = ::readdir(proc)) != nullptr;) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0') continue;
            if (holds(pid, key)) holders.push_back(pid);
        }
        ::closedir(proc);
    }
    std::string text;
    for (const long pid : holders) {
        if (!text.empty()) text += ", ";
        text += process_name(pid) + " (pid " + std::to_string(pid) + ")";
    }
    return text;
}

void y8fs_report_locked(int fd, const char* path) {
    y8fs_report(y8fs_error_text(y8fs_error::medium_locked), path);
    const std::string holders = y8fs_lock_holders(fd);
    if (!holders.empty()) y8fs_report(y8fs_error_text(y8fs_error::medium_held_by), holders.c_str());
}
