// The listing of an open volume: summary lines, then one entry per slot in use.
#pragma once

#include <cstdio>

#include "y8fs.h"

void print_listing(std::FILE* out, const char* path, const y8fs_volume& volume);
