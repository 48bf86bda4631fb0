// floplist's listing of the floppy in drive A:.
#pragma once

// Prints the banner, the table position, the counts and every live entry;
// DiskBuffer must be obtained. The exit status (a refusal ends the program).
[[nodiscard]] int ListFloppy();
