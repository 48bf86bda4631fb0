// Who holds the lock on a medium that could not be locked, for the line
// after "is locked!".
#pragma once

#include <string>

// The processes that hold a lock on the file open on `fd`, as
// "name (pid N)" joined by ", ", of those this process may look at; "" when
// none can be told (they belong to another user, or have just let go).
[[nodiscard]] std::string y8fs_lock_holders(int fd);

// Reports that `path` (open on `fd`) is locked, and by whom when that can
// be told.
void y8fs_report_locked(int fd, const char* path);
