// Running a DOS program's main step in process on the fake devices (tests
// and fuzz harnesses): the program's end comes back as its exit status, and
// the disk buffer it held is given back, so that the caller can look at the
// drive and run the next program on it.
#pragma once

#include <type_traits>

#include "floppy.h"
#include "floppy_fake.h"

namespace y8fake {

// Runs `step` until it returns or the program ends; the status it returned
// or ended with (0 for a step that returns nothing).
template <typename Step>
int run_to_end(Step&& step) {
    machine().end_by_throwing = true;
    int status = 0;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Step>>) {
            step();
        } else {
            status = step();
        }
    } catch (const ProgramEnded& end) {
        status = end.status;
    }
    if (!DiskBuffer.empty()) ReleaseDiskBuffer();
    return status;
}

}  // namespace y8fake
