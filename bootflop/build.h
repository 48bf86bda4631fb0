// bootflop's main step: from the work path's system files to a boot floppy in
// drive A: and BOOTDISK.IMG, with every message and refusal on the way.
#pragma once

#include <span>
#include <string_view>

namespace bootflop {

// Runs once the floppy access unit has started, with the program's
// arguments; the first, when there is one, is the work path and skips the
// confirmation. Ends the program: 0 after a built floppy, 1 after a refusal
// or ESC, a DOS error code or 201 as the unit's fatal exits say.
[[noreturn]] void Bootflop(std::span<const std::string_view> arguments);

}  // namespace bootflop
