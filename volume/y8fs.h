// The volume library: access to a Y8_FS volume on a Linux disk partition.
// The whole of it: the handle and its open, the table operations, and check
// and repair. A program that needs only a part may include that header.
#pragma once

#include "y8fs_check.h"
#include "y8fs_table.h"
#include "y8fs_volume.h"
