// The service layer has no directory listing, so this one host-side search
// lives here, next to the only program that looks fixed names up.
#include "host_names.h"

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "dos_services.h"

namespace bootflop {

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

struct DirectoryCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::string DosFileName(const std::string& work_path, std::string_view name) {
    std::string exact = work_path + std::string(name);
    std::uint8_t attributes = 0;
    if (DosGetAttributes(exact, attributes) == dos_ok) return exact;

    const std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(work_path.empty() ? "." : work_path.c_str()));
    if (!directory) return exact;
    std::string found;
    int matches = 0;
    while (const dirent* entry = ::readdir(directory.get())) {
        if (SameIgnoringCase(entry->d_name, name)) {
            found = entry->d_name;
            ++matches;
        }
    }
    return matches == 1 ? work_path + found : exact;
}

}  // namespace bootflop
