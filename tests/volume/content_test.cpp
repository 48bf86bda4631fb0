// The content length that an entry records, by the rule of the program
// that made it: object files on partitions, the floppy copy tool on floppies.
#include <gtest/gtest.h>

#include <string>

#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;

namespace {

TEST(ContentLength, ByTheRuleOfTheMaker) {
    struct Row {
        std::string type;
        std::uint32_t sectors, frames;
        bool floppy;
        std::uint64_t bytes;
        bool damaged;
    };
    const Row rows[] = {
        // Object files: 0 means a full last sector, so an empty file is one sector.
        {"DATA", 1, 1, false, 1, false},
        {"DATA", 1, 511, false, 511, false},
        {"DATA", 1, 0, false, 512, false},
        {"DATA", 2, 1, false, 513, false},
        {"DATA", 2, 0, false, 1024, false},
        // The floppy copy tool gives n bytes n / 512 + 1 sectors and counts 0 too.
        {"SYS.", 1, 0, true, 0, false},
        {"SYS.", 2, 0, true, 512, false},
        {"SYS.", 2, 1, true, 513, false},
        {"SYS.", 1, 511, true, 511, false},
        // A movie counts frames: its whole run, on either kind of volume.
        {"Mbuz", 3, 2, false, 1536, false},
        {"Mbuz", 3, 7000, true, 1536, false},
        // Above 511 bytes in a last sector: damaged, its whole run.
        {"DATA", 2, 512, false, 1024, true},
        {"SYS.", 2, 0xFFFFFFFF, true, 1024, true},
        // No run at all: nothing, whatever the count says.
        {"DATA", 0, 0, false, 0, false},
        {"SYS.", 0, 5, true, 0, false},
        // The largest run without overflow.
        {"DATA", 0xFFFFFFFF, 0, false, 0xFFFFFFFFull * 512, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.type << " sectors " << row.sectors << " frames " << row.frames
                                        << (row.floppy ? " floppy" : " partition"));
        const y8fs_length length =
            y8fs_content_length(make_record({.name = "x", .type = row.type, .sectors = row.sectors, .frames = row.frames}),
                                row.floppy);
        EXPECT_EQ(length.bytes, row.bytes);
        EXPECT_EQ(length.damaged, row.damaged);
    }
}

}  // namespace
