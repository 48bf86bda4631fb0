// The number texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "floppy.h"

namespace {

TEST(NumberText, ZeroPad) {
    struct Row {
        std::int32_t value;
        std::uint8_t width;
        const char* text;
    };
    const Row rows[] = {
        {7, 3, "007"},
        {1234, 3, "1234"},
        {5, 12, "00000005"},
        {0, 0, "0"},
        {-5, 3, "0-5"},
        {1000, 3, "1000"},
        {-2147483647 - 1, 8, "-2147483648"},
        {42, 255, "00000042"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ZeroPad(row.value, row.width), row.text) << row.value << " " << int{row.width};
}

TEST(NumberText, HexText) {
    struct Row {
        std::uint32_t value;
        std::uint8_t digits;
        const char* text;
    };
    const Row rows[] = {
        {0x1A2B, 4, "1A2B"}, {0x1A2B, 2, "2B"},           {0x1A2B, 0, ""}, {0xFFFFFFFF, 10, "00FFFFFFFF"},
        {0x014C, 4, "014C"}, {0xABCDEF01, 8, "ABCDEF01"},
    };
    for (const Row& row : rows) EXPECT_EQ(HexText(row.value, row.digits), row.text) << row.value;
}

}  // namespace
