// The library's messages: printed on standard error as they are made, or
// kept for the caller on a thread that asks for it (see y8fs.h).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "y8fs.h"

namespace {

thread_local bool keeping = false;
thread_local std::string kept;

// Keeps `text`, and of all kept the last y8fs_kept_limit bytes: the oldest
// lines go first, whole, and of a last line longer than that only its end.
void keep(std::string_view text) {
    kept.append(text);
    if (kept.size() <= y8fs_kept_limit) return;
    const std::size_t excess = kept.size() - y8fs_kept_limit;
    std::size_t cut = kept.find('\n', excess - 1);
    cut = cut == std::string::npos || cut + 1 >= kept.size() ? excess : cut + 1;
    kept.erase(0, cut);
}

}  // namespace

void y8fs_report(const char* format, ...) {
    const int error = errno;
    std::va_list args;
    va_start(args, format);
    if (!keeping) {
        std::vfprintf(stderr, format, args);
    } else {
        std::va_list again;
        va_copy(again, args);
        char small[256];
        const int length = std::vsnprintf(small, sizeof small, format, args);
        if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
            keep({small, static_cast<std::size_t>(length)});
        } else if (length >= 0) {
            std::string text(static_cast<std::size_t>(length) + 1, '\0');
            (void)std::vsnprintf(text.data(), text.size(), format, again);
            text.pop_back();
            keep(text);
        }
        va_end(again);
    }
    va_end(args);
    errno = error;
}

void y8fs_report_errno(const char* what) {
    // perror's form, with the errno the failure left.
    const int error = errno;
    const char* text = std::strerror(error);
    if (what != nullptr && *what != '\0') {
        y8fs_report("%s: %s\n", what, text);
    } else {
        y8fs_report("%s\n", text);
    }
    errno = error;
}

bool y8fs_keep_messages(bool keep_them) {
    const bool was = keeping;
    keeping = keep_them;
    return was;
}

std::string y8fs_take_messages() {
    const int error = errno;
    std::string taken;
    taken.swap(kept);
    errno = error;
    return taken;
}
