// The boot image as bytes: sector counts, the fit of the system images, the
// fields of sector 0 and the nine-sector transfers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "image.h"

using namespace bootflop;

namespace {

TEST(BootImage, SystemImageGetsOneSectorMoreThanItFillsWhole) {
    const struct {
        std::uint32_t size, sectors;
    } cases[] = {{0, 1}, {1, 1}, {511, 1}, {512, 2}, {1023, 2}, {1024, 3}, {130559, 255}, {130560, 256}};
    for (const auto& c : cases) EXPECT_EQ(system_sectors(c.size), c.sectors) << c.size << " bytes";
}

// The layout that follows from the two area sizes, and where the write
// position stands after the last transfer.
TEST(BootImage, LayoutAndTransfersFollowFromTheAreaSizes) {
    const struct {
        SystemAreas areas;
        std::uint32_t first_data, first_avail, transfers;
        WritePosition end;  // after the last transfer
        std::uint32_t image_bytes;
    } cases[] = {
        {{1, 1}, 4, 38, 2, {.cylinder = 0, .head = 1, .sector = 1, .offset = 18 * 512, .counter = 19}, 1536},
        {{20, 40}, 62, 96, 9, {.cylinder = 2, .head = 0, .sector = 10, .offset = 81 * 512, .counter = 82}, 31232},
        {{1, 126}, 129, 163, 18, {.cylinder = 4, .head = 1, .sector = 1, .offset = 162 * 512, .counter = 163}, 65536},
        {{64, 63}, 129, 163, 18, {.cylinder = 4, .head = 1, .sector = 1, .offset = 162 * 512, .counter = 163}, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "Sys16Sectr " << +c.areas.Sys16Sectr << ", Sys32Sectr "
                                        << +c.areas.Sys32Sectr);
        EXPECT_EQ(first_data_sector(c.areas), c.first_data);
        EXPECT_EQ(first_avail(c.areas), c.first_avail);
        EXPECT_EQ(transfer_count(c.areas), c.transfers);
        EXPECT_EQ(image_sectors(c.areas) * sector_size, c.image_bytes);
        EXPECT_EQ(system32_offset(c.areas), (c.areas.Sys16Sectr + 1u) * 512u);
        // Every transfer starts at sector 1 or 10 of a track, so none crosses one.
        WritePosition p;
        for (std::uint32_t i = 0; i < c.transfers; ++i) {
            EXPECT_TRUE(p.sector == 1 || p.sector == 10) << "transfer " << i;
            advance_half_track(p);
        }
        EXPECT_EQ(+p.cylinder, +c.end.cylinder);
        EXPECT_EQ(+p.head, +c.end.head);
        EXPECT_EQ(+p.sector, +c.end.sector);
        EXPECT_EQ(p.offset, c.end.offset);
        EXPECT_EQ(p.counter, c.end.counter);
    }
}

TEST(BootImage, RefusesSystemImagesThatDoNotFit) {
    const struct {
        std::uint32_t size16, size32;
        Oversize file;
        std::uint32_t most_bytes;
        SystemAreas areas;
    } cases[] = {
        {0, 0, Oversize::none, 0, {1, 1}},
        {64511, 1, Oversize::none, 0, {126, 1}},  // 128 sectors in all: the buffer exactly
        {1, 64511, Oversize::none, 0, {1, 126}},
        {51199, 13823, Oversize::none, 0, {100, 27}},
        {64512, 0, Oversize::system16, 64511, {}},
        {130560, 0, Oversize::system16, 64511, {}},  // 256 sectors would wrap to 0 in 8 bits
        {0xFFFFFFFF, 0, Oversize::system16, 64511, {}},
        {1, 64512, Oversize::system32, 64511, {}},
        {51199, 13824, Oversize::system32, 13823, {}},
        {64511, 512, Oversize::system32, 511, {}},
        {0, 130560, Oversize::system32, 64511, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size16 << " and " << c.size32 << " bytes");
        const Fit fit = fit_system_images(c.size16, c.size32);
        EXPECT_EQ(fit.file, c.file);
        if (c.file == Oversize::none) {
            EXPECT_EQ(+fit.areas.Sys16Sectr, +c.areas.Sys16Sectr);
            EXPECT_EQ(+fit.areas.Sys32Sectr, +c.areas.Sys32Sectr);
        } else {
            EXPECT_EQ(fit.most_bytes, c.most_bytes);
            // The size it names does fit, one byte more does not.
            if (c.file == Oversize::system16) {
                EXPECT_EQ(fit_system_images(fit.most_bytes, 0).file, Oversize::none);
                EXPECT_EQ(fit_system_images(fit.most_bytes + 1, 0).file, Oversize::system16);
            } else {
                EXPECT_EQ(fit_system_images(c.size16, fit.most_bytes).file, Oversize::none);
                EXPECT_EQ(fit_system_images(c.size16, fit.most_bytes + 1).file, Oversize::system32);
            }
        }
    }
}

// Sector 0 keeps every byte of the boot file except the counter fields and
// the boot mark; the expected bytes are spelled out, little-endian.
TEST(BootImage, SectorZeroCarriesTheCountersOverTheBootFile) {
    std::vector<std::uint8_t> sector(512);
    for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::vector<std::uint8_t> expected = sector;
    const auto set = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) expected[at + i] = bytes[i];
    };
    set(24, {128, 0, 0, 0});      // MaxObjects
    set(28, {0, 0, 0, 0});        // CurObjects
    set(32, {0x40, 0x0B, 0, 0});  // MaxSectors 2880
    set(36, {96, 0, 0, 0});       // FirstAvail 20 + 40 + 36
    set(40, {20, 40});            // Sys16Sectr, Sys32Sectr
    set(42, {62, 0, 0, 0});       // FirstDataSector, unaligned
    set(510, {0x55, 0xAA});

    write_counters(sector, {20, 40});
    write_medium_size(sector, 2880);
    EXPECT_EQ(sector, expected);
}

// Transfers run past the end of the buffer once the two areas reach 102
// sectors; what lies beyond it is written as zero.
TEST(BootImage, HalfTrackIsZeroBeyondTheBuffer) {
    std::vector<std::uint8_t> buffer(buffer_size);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i / 512 + 1);
    const struct {
        std::uint32_t first_sector, from_buffer;
    } cases[] = {{0, 9}, {117, 9}, {126, 2}, {135, 0}, {153, 0}};
    for (const auto& c : cases) {
        const auto sectors = half_track(buffer, c.first_sector * 512);
        for (std::size_t s = 0; s < half_track_sectors; ++s) {
            const std::uint8_t want = s < c.from_buffer ? static_cast<std::uint8_t>(c.first_sector + s + 1) : 0;
            for (std::size_t b = 0; b < sector_size; ++b) {
                ASSERT_EQ(sectors[s * sector_size + b], want) << "transfer at " << c.first_sector << ", sector " << s;
            }
        }
    }
}

}  // namespace
