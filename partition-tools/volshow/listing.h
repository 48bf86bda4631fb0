// The listing of an open volume: summary lines, then one entry per slot in use.
#pragma once

#include <cstdio>

#include "y8fs.h"

// `kind` names the medium in the first line: "Partition <path>" or "Image <path>".
void print_listing(std::FILE* out, const char* path, y8fs_kind kind, const y8fs_volume& volume);
