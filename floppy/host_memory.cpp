// Memory on Linux: the C++ heap, which may refuse like DOS.
#include <new>

#include "dos_services.h"

std::uint8_t* DosAllocate(std::size_t size) { return new (std::nothrow) std::uint8_t[size](); }

void DosFree(std::uint8_t* block) { delete[] block; }
