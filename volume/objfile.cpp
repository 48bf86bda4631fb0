// Reading and checking object files: signature, version, 128-byte header,
// then the data in whole sectors. They are read front to back, never with a
// seek, so that they can come through a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "unique_fd.h"
#include "y8fs.h"

const char* y8fs_check_file(const char* path, std::int32_t* created, mhead* record, int* fd) {
    using namespace y8fs;
    // The name of the last file checked; each call resizes and overwrites it.
    static char* name = nullptr;

    unique_fd file(::open(path, O_RDONLY));
    if (file.fd < 0) {
        std::perror(path);
        return nullptr;
    }
    std::array<std::uint8_t, tag_size> tag{};
    if (y8fs_read_full(file.fd, tag) != tag.size() || tag != signature) {
        std::fprintf(stderr, "y8fs_check_file: file <%s> has wrong signature!\n", path);
        return nullptr;
    }
    tag.fill(0);
    if (y8fs_read_full(file.fd, tag) != tag.size() || tag != version) {
        tag.back() = 0;  // shown as the text of its first 7 bytes
        std::fprintf(stderr, "y8fs_check_file: file <%s> has wrong version! (%s)\n", path,
                     reinterpret_cast<const char*>(tag.data()));
        return nullptr;
    }
    std::array<std::uint8_t, objfile_header_size> header{};
    if (y8fs_read_full(file.fd, header) != header.size()) {
        std::fprintf(stderr, "y8fs_check_file: could not read mhead structure!\n");
        return nullptr;
    }
    // The name runs from byte 21 to its zero byte, which must lie within the header.
    const auto name_start = header.cbegin() + rec::name_offset;
    const auto name_end = std::find(name_start, header.cend(), std::uint8_t{0});
    if (name_end == header.cend()) {
        std::fprintf(stderr, "y8fs_check_file: file <%s> has no valid name!\n", path);
        return nullptr;
    }

    if (record != nullptr) {
        std::copy_n(header.begin(), mhead_size, record->begin());
        *fd = file.release();
    }
    *created = get(header, rec::created);
    const auto length = static_cast<std::size_t>(name_end - name_start);
    name = static_cast<char*>(safrealloc(name, length + 1));
    std::copy(name_start, name_end, name);
    name[length] = '\0';
    return name;
}
