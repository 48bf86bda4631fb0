// y8-mkexe <file>: writes a small 32-bit PE executable as a linker lays one
// out (a code object, a data object, an uninitialised one), for demos and
// manual tests of the converter.
#include <cstdio>
#include <exception>
#include <string>

#include "exe_builder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: y8-mkexe <file>\n");
        return 1;
    }
    const std::string text = "Hello from Y8_OS";
    y8test::ExePlan plan;
    // mov eax, 0; ret
    plan.sections.push_back({.name = ".text", .data = {0xB8, 0, 0, 0, 0, 0xC3}, .flags = y8test::code_flags});
    plan.sections.push_back({.name = ".data", .data = {text.begin(), text.end()}, .flags = y8test::data_flags});
    plan.sections.push_back({.name = ".bss", .virtual_size = 0x100, .flags = y8test::bss_flags});
    plan.entry_point = 0x1000;
    try {
        y8test::write_file(argv[1], y8test::build_exe(plan).bytes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "y8-mkexe: %s\n", e.what());
        return 1;
    }
    return 0;
}
