// Writing a slot whole: what the table routines share beyond y8fs.h.
#pragma once

#include "y8fs.h"

// y8fs_update_mhead with the slot's bytes 108-127 set to `tail` in the same
// sector write: the new entry of a replacement with its record of the entry
// it replaces (y8fs_format.h). 0, or -1 after a message.
[[nodiscard]] int y8fs_update_slot(y8fs_volume* volume, const mhead& record, const y8fs::slot_tail& tail, int index);

// Whether the handle holds its records, as a routine that reads them needs
// (y8fs_table_loaded); else false after a line naming `routine`.
[[nodiscard]] bool y8fs_table_held(const y8fs_volume* volume, const char* routine);

// A slot of one table sector and its new record, with the slot's last 20
// bytes when given (else they keep what the medium holds).
struct y8fs_slot_change {
    std::uint32_t index;
    const mhead* record;
    const y8fs::slot_tail* tail = nullptr;
};

// Rewrites the given slots, which share one table sector, in one synced
// read-modify-write of that sector (unsynced when `sync` is false: the
// caller syncs once after writes that any order of landing leaves sound);
// then the handle's copies. 0, or -1 after a message.
[[nodiscard]] int y8fs_write_slots(y8fs_volume* volume, std::span<const y8fs_slot_change> changes, bool sync = true);
