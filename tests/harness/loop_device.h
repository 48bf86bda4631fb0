// Real block devices for the partition tests: an image file in a fresh
// temporary directory, attached as a loop device and detached again.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace y8test {

// A fresh temporary directory, removed with everything in it at destruction.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// An image file of `size` bytes (sparse) attached with losetup.
struct LoopDevice {
    std::string image;
    std::string device;           // "/dev/loopN" once attached
    std::string failure;          // why it could not be attached
    bool made_read_only = false;  // by set_read_only, which outlives the attachment

    LoopDevice() = default;
    ~LoopDevice() { detach(); }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // Creates `image_path` of `size` bytes and attaches it; false with `failure` set.
    bool attach(const std::string& image_path, std::uint64_t size, bool read_only = false);
    void detach();
    // Makes the device refuse writes, also through descriptors already open
    // (blockdev --setro), or accept them again. The kernel keeps the flag on
    // the loop device after it is detached, so detach() clears it first.
    bool set_read_only(bool read_only);
};

// Held by the tests that make device nodes of fixed names (/dev/fd0 and the
// like) for a loop device, so that tests running side by side take turns.
struct FixedNodeLock {
    int fd;
    FixedNodeLock();
    ~FixedNodeLock();
    FixedNodeLock(const FixedNodeLock&) = delete;
    FixedNodeLock& operator=(const FixedNodeLock&) = delete;
};

// A block device node that a test makes at `path` (in /dev, say) for
// `device`, with exactly `mode`, and removes when it leaves its scope: after a
// failed assertion or a helper that throws too. `made` is false, and nothing
// is removed, when the node could not be made (a file of that name exists,
// or no right to make nodes).
struct ScopedNode {
    std::string path;
    bool made = false;
    ScopedNode(std::string node_path, mode_t mode, dev_t device);
    ~ScopedNode();
    ScopedNode(const ScopedNode&) = delete;
    ScopedNode& operator=(const ScopedNode&) = delete;
};

// Why partition tests cannot run here, or "" when they can.
std::string loop_devices_unavailable();

// A test with one loop device of image_size() bytes. When the tests do not
// run as root or no loop device can be had, the test is skipped with the reason.
class LoopDeviceTest : public ::testing::Test {
protected:
    virtual std::uint64_t image_size() const { return 1024 * 1024; }
    void SetUp() override;

    TempDir dir;
    LoopDevice loop;
    std::string device;  // the attached device path
};

// A test with one image file of image_size() bytes (sparse, zero-filled) in
// a fresh temporary directory: what the programs take with -i, for the
// tests that are not about block devices. Needs no root.
class ImageFileTest : public ::testing::Test {
protected:
    virtual std::uint64_t image_size() const { return 1024 * 1024; }
    void SetUp() override;

    TempDir dir;
    std::string image;  // the image file's path
};

// An image file test whose image is also named `device`: for the cases a
// test runs alike on an image file and on a loop device (LoopDeviceTest).
class ScratchImageTest : public ImageFileTest {
protected:
    void SetUp() override {
        ImageFileTest::SetUp();
        device = image;
    }

    std::string device;
};

}  // namespace y8test
