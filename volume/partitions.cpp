// The partition table of a whole-disk image, read by the system's
// partition prober (which knows MBR with its logical partitions, and GPT
// with its backup header), and the windows it names.
#include "partitions.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "unique_fd.h"
#include "y8fs.h"
#include "y8fs_format.h"

namespace {

using y8fs::sector_size;

// A probe freed when it goes out of scope.
struct probe_holder {
    blkid_probe probe = nullptr;
    explicit probe_holder(blkid_probe p) : probe(p) {}
    ~probe_holder() {
        if (probe != nullptr) blkid_free_probe(probe);
    }
    probe_holder(const probe_holder&) = delete;
    probe_holder& operator=(const probe_holder&) = delete;
};

// Reads the first sector of `partition` and tells whether it holds a
// volume. Nothing for a partition that is not wholly on the medium.
void look_at_first_sector(int fd, y8fs_partition& partition) {
    if (partition.past_end || partition.extended || partition.size < sector_size) return;
    std::array<std::uint8_t, sector_size> sector{};
    std::size_t done = 0;
    while (done < sector.size()) {
        const ssize_t n = ::pread(fd, sector.data() + done, sector.size() - done,
                                  static_cast<off_t>(partition.start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
    partition.volume = y8fs::has_signature(sector);
    partition.floppy = partition.volume && y8fs::is_floppy(sector);
}

std::string type_of(blkid_partition partition) {
    const char* text = blkid_partition_get_type_string(partition);
    if (text != nullptr && *text != '\0') return text;
    std::array<char, 16> code{};
    std::snprintf(code.data(), code.size(), "0x%x", static_cast<unsigned>(blkid_partition_get_type(partition)));
    return code.data();
}

// Opens `path` for reading only, to look at its table: an image file or a
// disk's block device, never a FIFO or a character device (O_NONBLOCK: a
// FIFO put there does not stall the open).
int open_for_look(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        y8fs_report_errno(path);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        y8fs_report(y8fs_error_text(y8fs_error::open_not_a_regular_file), path);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The numbers of the table's partitions, for the messages: "1, 2, 5".
std::string numbers_of(const y8fs_partition_table& table) {
    std::string list;
    for (const y8fs_partition& p : table.partitions) {
        if (!list.empty()) list += ", ";
        list += std::to_string(p.number);
    }
    return list.empty() ? "none" : list;
}

// Reports why the table of `path` names no window, for a table found
// other than whole. False when the table is whole.
bool report_unusable_table(const char* path, const y8fs_partition_table& table) {
    switch (table.found) {
        case y8fs_table_found::table:
            return false;
        case y8fs_table_found::none:
            y8fs_report(y8fs_error_text(y8fs_error::open_holds_no_partition_table_for), path);
            return true;
        case y8fs_table_found::damaged:
            y8fs_report(y8fs_error_text(y8fs_error::open_the_partition_table_of_is), path, table.problem.c_str());
            return true;
        case y8fs_table_found::unreadable:
            y8fs_report(y8fs_error_text(y8fs_error::open_could_not_read_the_partition), path, table.problem.c_str());
            return true;
    }
    return true;
}

}  // namespace

y8fs_partition_table y8fs_read_partitions(int fd) {
    y8fs_partition_table table;
    const probe_holder holder(blkid_new_probe());
    blkid_probe probe = holder.probe;
    if (probe == nullptr || blkid_probe_set_device(probe, fd, 0, 0) != 0) {
        table.found = y8fs_table_found::unreadable;
        table.problem = errno != 0 ? std::strerror(errno) : "the prober could not start";
        return table;
    }
    table.medium_size = static_cast<std::uint64_t>(blkid_probe_get_size(probe));
    (void)blkid_probe_enable_superblocks(probe, 0);
    (void)blkid_probe_enable_partitions(probe, 1);
    (void)blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
    const int probed = blkid_do_safeprobe(probe);
    if (probed == 1) return table;  // nothing there
    if (probed < 0) {
        table.found = y8fs_table_found::damaged;
        table.problem = probed == -2 ? "it reads as more than one kind of table" : "the prober could not read it";
        return table;
    }
    const char* kind = nullptr;
    if (blkid_probe_lookup_value(probe, "PTTYPE", &kind, nullptr) != 0 || kind == nullptr) return table;
    table.kind = kind;
    blkid_partlist list = blkid_probe_get_partitions(probe);
    blkid_parttable parttable = list == nullptr ? nullptr : blkid_partlist_get_table(list);
    if (parttable == nullptr) {
        // A protective MBR whose GPT headers, the primary and the backup,
        // are both unreadable, or name a larger disk than this one.
        table.found = y8fs_table_found::damaged;
        table.problem = table.kind == "PMBR" ? "a protective MBR, but no valid GPT header (primary or backup)"
                                             : "a " + table.kind + " signature, but no table behind it";
        return table;
    }
    table.kind = blkid_parttable_get_type(parttable);
    table.found = y8fs_table_found::table;
    const int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i) {
        blkid_partition entry = blkid_partlist_get_partition(list, i);
        if (entry == nullptr) continue;
        y8fs_partition partition;
        partition.number = static_cast<std::uint32_t>(blkid_partition_get_partno(entry));
        partition.start = static_cast<std::uint64_t>(blkid_partition_get_start(entry)) * sector_size;
        partition.size = static_cast<std::uint64_t>(blkid_partition_get_size(entry)) * sector_size;
        partition.type = type_of(entry);
        partition.extended = blkid_partition_is_extended(entry) != 0;
        partition.past_end = partition.start > table.medium_size ||
                             partition.size > table.medium_size - partition.start;
        look_at_first_sector(fd, partition);
        table.partitions.push_back(std::move(partition));
    }
    return table;
}

int y8fs_partition_window(const char* path, std::uint32_t number, y8fs_window& window) {
    const y8fs::unique_fd fd(open_for_look(path));
    if (fd.fd < 0) return -1;
    // A volume of its own, a floppy's with its boot mark among them, is no
    // table of partitions, whatever the prober makes of its first sector.
    std::array<std::uint8_t, sector_size> first{};
    if (::pread(fd.fd, first.data(), first.size(), 0) == static_cast<ssize_t>(first.size()) &&
        y8fs::has_signature(first)) {
        y8fs_report(y8fs_error_text(y8fs_error::open_is_itself_a_y8_fs), path);
        return -1;
    }
    const y8fs_partition_table table = y8fs_read_partitions(fd.fd);
    if (report_unusable_table(path, table)) return -1;
    for (const y8fs_partition& p : table.partitions) {
        if (p.number != number) continue;
        if (p.extended) {
            y8fs_report(y8fs_error_text(y8fs_error::open_partition_of_is_an_extended), number, path);
            return -1;
        }
        if (p.past_end) {
            y8fs_report(y8fs_error_text(y8fs_error::open_partition_of_runs_past_the), number, path, p.start,
                        p.start + p.size, table.medium_size);
            return -1;
        }
        // An empty window would read as "to the end" (length 0).
        if (p.size < sector_size) {
            y8fs_report(y8fs_error_text(y8fs_error::open_partition_of_holds_no_whole), number, path);
            return -1;
        }
        window = {p.start, p.size};
        return 0;
    }
    y8fs_report(y8fs_error_text(y8fs_error::open_has_no_partition_its_table), path, number, table.kind.c_str(),
                numbers_of(table).c_str());
    return -1;
}

int y8fs_offset_window(const char* path, std::uint64_t offset, std::uint64_t length, y8fs_window& window) {
    const std::string named = "--offset " + std::to_string(offset) + (length != 0 ? "," + std::to_string(length) : "");
    if (offset % sector_size != 0 || length % sector_size != 0) {
        y8fs_report(y8fs_error_text(y8fs_error::open_for_the_offset_and_the), named.c_str(), path);
        return -1;
    }
    const y8fs::unique_fd fd(open_for_look(path));
    if (fd.fd < 0) return -1;
    const std::int64_t sectors = y8fs_medium_sectors(y8fs_medium_of_fd(fd.fd));
    if (sectors < 0) {
        y8fs_report(y8fs_error_text(y8fs_error::open_could_not_get_the_size), path, std::strerror(errno));
        return -1;
    }
    const auto bytes = static_cast<std::uint64_t>(sectors) * sector_size;
    if (offset >= bytes || length > bytes - offset) {
        y8fs_report(y8fs_error_text(y8fs_error::open_runs_past_the_end_of), named.c_str(), path, bytes);
        return -1;
    }
    window = {offset, length};
    return 0;
}

std::uint64_t y8fs_window_length(const y8fs_window& window, std::uint64_t medium_size) {
    if (window.length != 0) return window.length;
    return medium_size > window.offset ? medium_size - window.offset : 0;
}

void y8fs_hint_partitions(const char* path) {
    const y8fs::unique_fd fd(::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::array<std::uint8_t, sector_size> first{};
    if (::pread(fd.fd, first.data(), first.size(), 0) != static_cast<ssize_t>(first.size()) ||
        y8fs::has_signature(first)) {
        return;
    }
    const y8fs_partition_table table = y8fs_read_partitions(fd.fd);
    if (table.found != y8fs_table_found::table) return;
    y8fs_report(y8fs_error_text(y8fs_error::open_is_a_whole_disk_with), path, table.kind.c_str());
    bool any = false;
    for (const y8fs_partition& p : table.partitions) {
        const char* what = p.extended   ? " (extended)"
                           : p.past_end ? " (runs past the end of the image)"
                           : p.floppy   ? ": a Y8_FS floppy volume"
                           : p.volume   ? ": a Y8_FS volume"
                                        : "";
        any = any || p.volume;
        y8fs_report(y8fs_error_text(y8fs_error::partition_list_row), p.number, p.start, p.size, p.type.c_str(), what);
    }
    if (table.partitions.empty()) y8fs_report("%s", y8fs_error_text(y8fs_error::partition_list_empty));
    y8fs_report(y8fs_error_text(y8fs_error::open_name_one_with_partition_n),
                any ? "the partitions marked hold a Y8_FS volume" : "no partition holds a Y8_FS volume yet", path);
}
