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

std::optional<std::string_view> y8fs_header_name(std::span<const std::uint8_t> header) {
    return y8fs::terminated_name(header);
}

// Checks in the order of the bytes and stops at the first fault. On success the descriptor stands
// just after the header, at the data. With `name_used` false an unterminated name is let through.
y8fs_objfile_fault y8fs_read_objfile_head(int fd, y8fs_objfile_head& head, bool name_used) {
    using namespace y8fs;
    // Cleared first, so that a fault found early leaves zeros in the later fields and nothing of
    // an earlier file.
    head = {};
    std::array<std::uint8_t, tag_size> tag{};
    // A short read counts as a wrong signature: an empty file ends here.
    if (y8fs_read_full(fd, tag) != tag.size() || tag != signature) return y8fs_objfile_fault::signature;
    if (y8fs_read_full(fd, head.version) != head.version.size() || head.version != version) {
        head.version.back() = 0;  // shown as the text of its first 7 bytes
        return y8fs_objfile_fault::version;
    }
    if (y8fs_read_full(fd, head.header) != head.header.size()) return y8fs_objfile_fault::header;
    if (name_used && !y8fs_header_name(head.header)) return y8fs_objfile_fault::name;
    return y8fs_objfile_fault::none;
}

void y8fs_report_objfile_fault(const char* path, y8fs_objfile_fault fault, const y8fs_objfile_head& head) {
    switch (fault) {
        case y8fs_objfile_fault::none:
            break;
        case y8fs_objfile_fault::signature:
            y8fs_report(y8fs_error_text(y8fs_error::objfile_signature), path);
            break;
        case y8fs_objfile_fault::version:
            y8fs_report(y8fs_error_text(y8fs_error::objfile_version), path,
                        reinterpret_cast<const char*>(head.version.data()));
            break;
        case y8fs_objfile_fault::header:
            y8fs_report("%s", y8fs_error_text(y8fs_error::objfile_header));
            break;
        case y8fs_objfile_fault::name:
            y8fs_report(y8fs_error_text(y8fs_error::objfile_name), path);
            break;
    }
}

const char* y8fs_check_file(const char* path, std::int32_t* created, mhead* record, int* fd) {
    using namespace y8fs;
    // The name of the last file checked; each call resizes and overwrites it.
    static char* name = nullptr;

    unique_fd file(::open(path, O_RDONLY));
    if (file.fd < 0) {
        y8fs_report_errno(path);
        return nullptr;
    }
    y8fs_objfile_head head;
    if (const y8fs_objfile_fault fault = y8fs_read_objfile_head(file.fd, head); fault != y8fs_objfile_fault::none) {
        y8fs_report_objfile_fault(path, fault, head);
        return nullptr;
    }
    const std::string_view text = *y8fs_header_name(head.header);
    auto* resized = static_cast<char*>(safrealloc(name, text.size() + 1));
    if (resized == nullptr) return nullptr;
    name = resized;
    std::copy(text.begin(), text.end(), name);
    name[text.size()] = '\0';
    if (record != nullptr) {
        std::copy_n(head.header.begin(), mhead_size, record->begin());
        *fd = file.release();
    }
    *created = get(head.header, rec::created);
    return name;
}
