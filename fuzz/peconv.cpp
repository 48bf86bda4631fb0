// peconv on a crafted executable, in process on the fake devices, with the
// executable and the application file as memory files. Besides what the
// sanitizers catch: a run ends with a status the program can give, a
// refused executable leaves no output, and a converted one begins with the
// entry stub.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "floppy_fake.h"
#include "floppy_run.h"
#include "program.h"

namespace {

struct MemoryFile {
    int fd;
    std::string path;
};

MemoryFile memory_file(const char* name) {
    const int fd = ::memfd_create(name, 0);
    if (fd < 0) __builtin_trap();
    return {fd, "/proc/self/fd/" + std::to_string(fd)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MemoryFile exe = memory_file("exe");
    static const MemoryFile app = memory_file("app");
    if (::ftruncate(exe.fd, 0) != 0 || ::ftruncate(app.fd, 0) != 0) __builtin_trap();
    if (size > 0 && ::pwrite(exe.fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();

    y8fake::reset();
    std::string program = "peconv", in = exe.path, out = app.path;
    char* argv[] = {program.data(), in.data(), out.data(), nullptr};
    const int status = y8fake::run_to_end([&] { return RunPeconv(3, argv); });

    struct stat st {};
    if (::fstat(app.fd, &st) != 0) __builtin_trap();
    if (status == 0) {
        std::uint8_t stub[6] = {};
        if (st.st_size < 6 || ::pread(app.fd, stub, sizeof stub, 0) != 6 || stub[0] != 0xE8 || stub[5] != 0xCB) {
            __builtin_trap();
        }
    } else if (status != 1 || st.st_size != 0) {
        __builtin_trap();  // a refusal or a failure writes no output
    }
    return 0;
}
