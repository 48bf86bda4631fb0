// Reading routines at once on one handle: each transfers at offsets in
// buffers of its own, so that threads sharing an open volume (the mount's)
// each get what they asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "loop_device.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

constexpr std::uint32_t entries = 5000;
constexpr std::uint32_t table_end = 1 + entries / 4;  // after sector 0 and a table of 1,250 sectors

class ConcurrentReads : public ScratchImageTest {
protected:
    std::uint64_t image_size() const override { return std::uint64_t{8192} * f::sector_size; }
};

// Each thread reads records of its own slots through y8fs_get_mhead,
// y8fs_read_piece and y8fs_read_at, over and over; every one must be the
// record of the slot asked for.
TEST_F(ConcurrentReads, ThreadsSharingAHandleEachReadTheirOwnRecords) {
    write_volume(device, {.max_objects = entries, .max_sectors = 8192, .first_avail = table_end + entries},
                 consecutive_entries(entries, table_end));
    y8fs_volume* volume = y8fs_open_volume(device.c_str(), y8fs_kind::image, 1);
    ASSERT_NE(volume, nullptr);

    constexpr int threads = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([volume, t, &wrong] {
            y8fs_piece piece;
            for (int round = 0; round < 100; ++round) {
                const auto slot = static_cast<std::uint32_t>((round * 97 + t * 1237) % entries) / 4 * 4;
                const std::string name = "e" + std::to_string(slot);
                mhead* record = y8fs_get_mhead(volume, static_cast<int>(slot));
                if (record == nullptr || f::stored_name(*record) != name) ++wrong;
                std::free(record);
                if (y8fs_read_piece(*volume, "mem", slot, piece) != 0 || piece.records.empty() ||
                    f::stored_name(piece.records.front()) != name) {
                    ++wrong;
                }
                mhead at{};
                const std::uint64_t offset = std::uint64_t{f::sector_size} + std::uint64_t{slot} * f::slot_size;
                if (y8fs_read_at(volume, offset, at) != static_cast<std::int64_t>(at.size()) ||
                    f::stored_name(at) != name) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(y8fs_close(volume), 0);
}

}  // namespace
