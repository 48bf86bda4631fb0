// The log of the write recorder (write_record.cpp): one record per event, a
// header and, for a write, its bytes; in the order the program made them.
#pragma once

#include <cstdint>

namespace y8record {

enum class kind : std::uint8_t {
    write = 'W',  // `size` bytes at byte `offset` of the medium follow the header
    sync = 'S',   // every write before it is on the medium
    close = 'C',  // a descriptor of the medium closed: counted as a barrier
    trunc = 'T',  // the medium was truncated: no program of the tool set may do that
};

struct header {
    std::uint8_t kind;
    std::uint8_t reserved[7];
    std::uint64_t offset;
    std::uint64_t size;
};
static_assert(sizeof(header) == 24);

}  // namespace y8record
