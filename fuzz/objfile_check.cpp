// The object-file header check on arbitrary bytes: a memory file opened by
// path through /proc/self/fd, checked with and without the record and
// descriptor out-arguments, and what the check returns held against the bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "y8fs.h"

namespace {

// The lowest free descriptor: the check must leave it as it found it.
int lowest_free_descriptor() {
    const int fd = ::dup(STDIN_FILENO);
    if (fd >= 0) ::close(fd);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace y8fs;
    const int memory = ::memfd_create("object", 0);
    if (memory < 0) return 0;
    if (size > 0 && ::write(memory, data, size) != static_cast<ssize_t>(size)) {
        ::close(memory);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(memory);

    // A file passes exactly when its signature, version and whole header are
    // there and a zero byte ends the name within its 64-byte field.
    bool sound = size >= objfile_data_offset &&
                 std::equal(signature.begin(), signature.end(), data + objfile_signature_offset) &&
                 std::equal(version.begin(), version.end(), data + objfile_version_offset);
    const std::uint8_t* header = data + objfile_header_offset;
    std::size_t name_length = 0;
    if (sound) {
        const std::optional<std::string_view> stored = terminated_name(std::span(header, mhead_size));
        sound = stored.has_value();
        name_length = stored.value_or(std::string_view()).size();
    }

    const int free_before = lowest_free_descriptor();
    std::int32_t created = 0;
    const char* name = y8fs_check_file(path.c_str(), &created, nullptr, nullptr);
    if ((name != nullptr) != sound) __builtin_trap();
    if (name != nullptr) {
        if (std::strlen(name) != name_length || std::memcmp(name, header + rec::name_offset, name_length) != 0 ||
            created != get(std::span(header, mhead_size), rec::created)) {
            __builtin_trap();
        }
    }
    if (lowest_free_descriptor() != free_before) __builtin_trap();  // nothing left open

    mhead record{};
    int fd = -1;
    name = y8fs_check_file(path.c_str(), &created, &record, &fd);
    if ((name != nullptr) != sound) __builtin_trap();
    if (name != nullptr) {
        // The descriptor is the caller's, at the first data block.
        if (fd < 0 || ::lseek(fd, 0, SEEK_CUR) != static_cast<off_t>(objfile_data_offset) ||
            !std::equal(record.begin(), record.end(), header)) {
            __builtin_trap();
        }
        ::close(fd);
    }
    if (lowest_free_descriptor() != free_before) __builtin_trap();
    ::close(memory);
    return 0;
}
