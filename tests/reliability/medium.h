// The medium the reliability tests run the partition programs on: an image
// file (-i), which any user may make, or, for the tests about block
// devices, a loop device (-p, or the partition in first place), which takes
// root to attach.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "loop_device.h"
#include "y8fs.h"

namespace y8test {

struct Medium {
    std::string path;
    y8fs_kind kind = y8fs_kind::image;

    bool is_image() const { return kind == y8fs_kind::image; }
    // "-i <path>" or "-p <path>" before `rest`: volstore, volerase, volcheck.
    std::vector<std::string> with(std::vector<std::string> rest) const {
        rest.insert(rest.begin(), {is_image() ? "-i" : "-p", path});
        return rest;
    }
    // "-i <path>" or the partition alone before `rest`: volshow, volprep.
    std::vector<std::string> first(std::vector<std::string> rest) const {
        rest.insert(rest.begin(), path);
        if (is_image()) rest.insert(rest.begin(), "-i");
        return rest;
    }
    // The word of the programs' messages, and the listing's first word.
    std::string word() const { return is_image() ? "image" : "partition"; }
    std::string title() const { return is_image() ? "Image" : "Partition"; }
};

// A test on one medium of image_size() bytes, zero-filled: an image file,
// or a loop device where on_block_device() says so (skipped, with the
// reason, where none can be attached).
class MediumTest : public ::testing::Test {
protected:
    virtual std::uint64_t image_size() const { return 1024 * 1024; }
    virtual bool on_block_device() const { return false; }

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty()) << "cannot create a temporary directory";
        const std::string image = dir.path + "/volume.img";
        if (on_block_device()) {
            const std::string reason = loop_devices_unavailable();
            if (!reason.empty()) GTEST_SKIP() << reason;
            if (!loop.attach(image, image_size())) GTEST_SKIP() << loop.failure;
            medium = {loop.device, y8fs_kind::device};
            return;
        }
        write_file(image, std::string_view());
        std::filesystem::resize_file(image, image_size());  // sparse
        medium = {image, y8fs_kind::image};
    }

    TempDir dir;
    LoopDevice loop;
    Medium medium;
};

}  // namespace y8test
