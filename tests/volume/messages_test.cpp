// Where the library's messages go: to standard error by default, or kept on
// the calling thread for the caller to take. A kept failure's text must be
// exactly what the same failure prints, and nothing of it reach standard
// error; each thread keeps its own; what a thread keeps is bounded.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "memory_device.h"
#include "memory_medium.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;

namespace {

// What `failure` prints by default, and what it leaves kept with nothing on
// standard error; the thread is back to printing afterwards.
struct Both {
    std::string printed;
    std::string kept;
    std::string leaked;  // what reached standard error while keeping
};
Both run_both_ways(const std::function<void()>& failure) {
    Both both;
    testing::internal::CaptureStderr();
    failure();
    both.printed = testing::internal::GetCapturedStderr();

    testing::internal::CaptureStderr();
    EXPECT_FALSE(y8fs_keep_messages(true));
    failure();
    EXPECT_TRUE(y8fs_keep_messages(false));
    both.leaked = testing::internal::GetCapturedStderr();
    both.kept = y8fs_take_messages();
    EXPECT_EQ(y8fs_take_messages(), "") << "a take forgets what it took";
    return both;
}

class Messages : public MemoryDeviceTest {};

TEST_F(Messages, AKeptFailureIsTheTextItWouldPrint) {
    SuperblockPlan sb;
    sb.max_sectors = 2048;
    std::vector<EntryPlan> entries = {{.name = "one", .sectors = 2, .start = 10}};

    struct Case {
        const char* what;
        std::function<void()> failure;
        std::string expected;  // what it prints
    };
    const Case cases[] = {
        {"the open of a medium that holds no volume",
         [&] { EXPECT_EQ(y8fs_open(device.c_str(), memory_options(*medium, 1)), nullptr); },
         "y8fs_open: Signature wrong on " + device + " (begins with 00 00 00 00)\n"},
        {"the open of a missing image, perror's form",
         [] { EXPECT_EQ(y8fs_open_volume("/nonexistent/y8.img", y8fs_kind::image, 1), nullptr); },
         "/nonexistent/y8.img: No such file or directory\n"
         "y8fs_open: Could not open (/nonexistent/y8.img) for reading\n"},
        {"the open of a locked medium",
         [&] {
             write_volume(*medium, sb, entries);
             y8fs_handle writer(y8fs_open(device.c_str(), memory_options(*medium, 0)));
             ASSERT_NE(writer, nullptr);
             EXPECT_EQ(y8fs_open(device.c_str(), memory_options(*medium, 1)), nullptr);
         },
         "y8fs_open: " + device + " is locked!\ny8fs_open: Could not open (" + device + ") for reading\n"},
        {"a write the medium fails",
         [&] {
             write_volume(*medium, sb, entries);
             y8fs_handle volume(y8fs_open(device.c_str(), memory_options(*medium, 0)));
             ASSERT_NE(volume, nullptr);
             memory_device_reset(*medium);
             memory_device_fail_write(*medium, 1);
             EXPECT_NE(y8fs_erase_slot(volume.get(), 0), 0);
             memory_device_reset(*medium);
         },
         "y8fs_blk: Input/output error\n"},
        {"a refused slot",
         [&] {
             write_volume(*medium, sb, entries);
             y8fs_handle volume(y8fs_open(device.c_str(), memory_options(*medium, 0)));
             ASSERT_NE(volume, nullptr);
             EXPECT_NE(y8fs_erase_slot(volume.get(), 5), 0);
         },
         "y8fs_erase_slot: slot 5 holds no live entry!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Both both = run_both_ways(c.failure);
        EXPECT_EQ(both.printed, c.expected);
        EXPECT_EQ(both.leaked, "");
        EXPECT_EQ(both.kept, both.printed);
    }
}

// perror's line exactly, from the errno of the failure, which stays as it was.
TEST(MessageForms, ErrnoLineIsPerrorsAndErrnoSurvives) {
    for (const char* what : {"y8fs_blk", "", "/dev/sdz1"}) {
        SCOPED_TRACE(what);
        testing::internal::CaptureStderr();
        errno = EIO;
        std::perror(what);
        const std::string perrors = testing::internal::GetCapturedStderr();

        testing::internal::CaptureStderr();
        errno = EIO;
        y8fs_report_errno(what);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), perrors);

        (void)y8fs_keep_messages(true);
        errno = EIO;
        y8fs_report_errno(what);
        EXPECT_EQ(errno, EIO);
        errno = ENOSPC;
        y8fs_report("%s %d\n", "after", 1);
        EXPECT_EQ(errno, ENOSPC);
        (void)y8fs_keep_messages(false);
        EXPECT_EQ(y8fs_take_messages(), perrors + "after 1\n");
    }
}

// Two threads keeping at once each take their own lines, whatever the
// order of their reports; a thread that keeps nothing prints, whatever
// another keeps.
TEST(MessageThreads, EachThreadKeepsItsOwn) {
    constexpr int lines = 50;
    std::latch reported(2);
    std::string taken[2];
    auto worker = [&](int who) {
        (void)y8fs_keep_messages(true);
        for (int i = 0; i < lines; ++i) y8fs_report("thread %d line %d\n", who, i);
        reported.arrive_and_wait();  // both have reported before either takes
        taken[who] = y8fs_take_messages();
        (void)y8fs_keep_messages(false);
    };
    testing::internal::CaptureStderr();
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    first.join();
    second.join();
    (void)y8fs_keep_messages(true);
    std::thread printing([] { y8fs_report("printed by a thread that keeps nothing\n"); });
    printing.join();
    (void)y8fs_keep_messages(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "printed by a thread that keeps nothing\n");
    EXPECT_EQ(y8fs_take_messages(), "");
    for (int who = 0; who < 2; ++who) {
        std::string expected;
        for (int i = 0; i < lines; ++i)
            expected += "thread " + std::to_string(who) + " line " + std::to_string(i) + "\n";
        EXPECT_EQ(taken[who], expected);
    }
}

// A thread that never takes holds the last y8fs_kept_limit bytes at most,
// in whole lines, the newest kept.
TEST(MessageBound, KeepsTheNewestWholeLinesWithinTheLimit) {
    (void)y8fs_keep_messages(true);
    std::string all;
    for (int i = 0; i < 2000; ++i) {
        y8fs_report("line %d of many\n", i);
        all += "line " + std::to_string(i) + " of many\n";
    }
    const std::string kept = y8fs_take_messages();
    EXPECT_LE(kept.size(), y8fs_kept_limit);
    EXPECT_GT(kept.size(), y8fs_kept_limit - 20) << "no more is dropped than the bound needs";
    ASSERT_TRUE(all.ends_with(kept));
    EXPECT_EQ(all[all.size() - kept.size() - 1], '\n') << "the oldest kept line is whole";

    // A single line longer than the bound: its end.
    const std::string long_line = std::string(5000, 'x') + "yz\n";
    y8fs_report("short\n");
    y8fs_report("%s", long_line.c_str());
    EXPECT_EQ(y8fs_take_messages(), long_line.substr(long_line.size() - y8fs_kept_limit));
    // Lines after it push it out whole.
    y8fs_report("%s", long_line.c_str());
    y8fs_report("after\n");
    EXPECT_EQ(y8fs_take_messages(), "after\n");
    (void)y8fs_keep_messages(false);
}

// Every fixed text of the library's failures is one line, as every
// message is: a caller that keeps them can split them by their ends.
TEST(MessagesOfFailures, EachFixedTextIsOneWholeLine) {
    for (const char* text : y8fs_error_texts) {
        const std::string_view line(text);
        EXPECT_TRUE(line.size() > 1 && line.find('\n') == line.size() - 1) << line;
    }
    EXPECT_STREQ(y8fs_error_text(y8fs_error::zero_length_alloc), "PEPPEREPPEEEEE!!! Zero-length alloc req.\n");
}

// Running out of memory is a failure like the others: on a thread that
// keeps its messages, safalloc's line is kept after what came before.
TEST(MessagesOfAllocation, SafallocsLineIsKeptLikeAnyOther) {
    const Both both = run_both_ways([] { EXPECT_EQ(safalloc(0), nullptr); });
    EXPECT_EQ(both.printed, "PEPPEREPPEEEEE!!! Zero-length alloc req.\n");
    EXPECT_EQ(both.kept, both.printed);
    EXPECT_EQ(both.leaked, "");
}

}  // namespace
