// The listing of an open volume: summary lines, then one entry per slot in use.
#pragma once

#include <cstdio>
#include <vector>

#include "y8fs.h"

// Lists `volume`, opened without its table (y8fs_open_without_table): the
// summary lines, then the table piece by piece as it is read, each piece
// printed before the next is read, while the table is checked beside it on
// threads of its own, so that a table of any size costs a few pieces of
// memory. `kind` names the medium in the first line:
// "Partition <path>" or "Image <path>". The table check's problems go to
// `problems`. With `escape` (for a terminal) the names and types are shown
// as y8fs_escaped shows them, else byte for byte. 0; -1 after the
// library's message when a table sector cannot be read (a table that would
// end beyond the medium is then reported before anything is printed); -2,
// with errno set, when `out` could not take the listing.
// With `form` json, the listing is one JSON object instead, each slot on a
// line of its own (the fields in volshow(1)); `escape` is then not used.
enum class listing_form { text, json };
[[nodiscard]] int print_listing(std::FILE* out, listing_form form, bool escape, const char* path, y8fs_kind kind,
                                const y8fs_volume& volume, std::vector<y8fs_problem>& problems);
