// Writing a slot whole: what the table routines share beyond y8fs.h.
#pragma once

#include "y8fs.h"

// y8fs_update_mhead with the slot's bytes 108-127 set to `tail` in the same
// sector write: the new entry of a replacement with its record of the entry
// it replaces (y8fs_format.h). 0, or -1 after a message.
[[nodiscard]] int y8fs_update_slot(y8fs_volume* volume, const mhead& record, const y8fs::slot_tail& tail, int index);
