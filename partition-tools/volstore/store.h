// Storing an object file into a volume: the open for writing, the header,
// the name rule, the lookup and the size checks, then the copy and the
// entry.
#pragma once

#include "volume_arg.h"

namespace volstore {

// What one run of the store tool asks for.
struct Request {
    const char* self;             // the invocation name, for messages
    y8tools::VolumeArg volume;    // where to store
    const char* input;            // the object file's path, "-" for standard input
    const char* name;             // the name to store it under in place of the header's, or nullptr
};

// Stores the object file: opens the volume for writing (refusing a floppy
// volume and one unsafe to write), reads and checks the file's header,
// refuses a name that is taken or an object that cannot fit, chooses its
// run, copies its data onto the medium and then records its entry, saying
// on standard error what it does as it goes. The exit status: 0, or 1
// after a message.
[[nodiscard]] int store(const Request& request);

}  // namespace volstore
