#include "wrap.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "y8_progress.h"
#include "y8fs_layout.h"

namespace objwrap {

namespace {

using namespace y8fs;

std::uint64_t round_up_to_sector(std::uint64_t bytes) {
    return (bytes + sector_size - 1) / sector_size * sector_size;
}

// One transfer and room to complete a started sector with zeros.
std::array<std::uint8_t, transfer_size + sector_size> buffer;

// The data sectors, after `lead` bytes of the object file already in the buffer.
WrapResult write_data(int in, int out, std::uint64_t total, std::size_t lead, y8_progress& progress) {
    std::uint64_t done = 0;  // data bytes written
    for (;;) {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(transfer_size - lead, total - done));
        errno = 0;
        const std::size_t got = y8fs_read_full(in, std::span(buffer).subspan(lead, wanted));
        const int read_error = errno;
        // Where the input ends, the sector it started is completed with zero bytes.
        const auto filled =
            got < wanted ? static_cast<std::size_t>(round_up_to_sector(done + got) - done) : got;
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(lead + got),
                  buffer.begin() + static_cast<std::ptrdiff_t>(lead + filled), std::uint8_t{0});
        if (!y8fs_write_full(out, std::span(buffer).first(lead + filled))) {
            return {WrapResult::Outcome::write_failed, 0, errno};
        }
        done += filled;
        lead = 0;
        y8_progress_update(progress, done);
        if (done >= total) return {WrapResult::Outcome::done, 0, 0};
        if (got < wanted) {
            // The system has no error for an input that merely ended.
            return {WrapResult::Outcome::input_ended, static_cast<std::uint32_t>(done / sector_size) + 1,
                    read_error != 0 ? read_error : ENODATA};
        }
    }
}

}  // namespace

mhead make_header(const char* name, const char* type, std::uint64_t size, std::int32_t created) {
    return y8fs_object_header(name, type, size, created);
}

WrapResult write_object(int in, int out, const mhead& header) {
    // The output goes in transfers that start at multiples of transfer_size:
    // the first holds signature, version and header before its data.
    std::size_t lead = objfile_data_offset;
    std::fill_n(buffer.begin(), lead, std::uint8_t{0});
    std::copy(signature.begin(), signature.end(), buffer.begin() + objfile_signature_offset);
    std::copy(version.begin(), version.end(), buffer.begin() + objfile_version_offset);
    std::copy(header.begin(), header.end(), buffer.begin() + objfile_header_offset);

    const std::uint64_t total = std::uint64_t{get(header, rec::sectors)} * sector_size;
    // On a terminal a large object shows its progress, cleared before the next message.
    y8_progress progress = y8_progress_start(total);
    const WrapResult result = write_data(in, out, total, lead, progress);
    y8_progress_clear(progress);
    return result;
}

}  // namespace objwrap
