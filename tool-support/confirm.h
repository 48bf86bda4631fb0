// The confirmation dialogue of the partition tools: the question, one line
// of at most 255 characters as the answer, compared without regard to case.
#pragma once

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace y8tools {

enum class Answer { yes, stop };

// Asks `question` on standard output until the answer is "yes" (yes), or the
// input ends, the answer is empty or, when `no_declines`, it is "no" (stop).
// Any other answer is echoed as "<answer> ???" and the question asked again.
// A longer line is taken in pieces of 255 characters, each one answer.
[[nodiscard]] inline Answer confirm(std::string_view question, bool no_declines) {
    std::array<char, 256> answer{};
    for (;;) {
        std::fwrite(question.data(), 1, question.size(), stdout);
        std::fflush(stdout);
        if (std::fgets(answer.data(), static_cast<int>(answer.size()), stdin) == nullptr) return Answer::stop;
        answer[std::strcspn(answer.data(), "\n")] = '\0';
        if (answer[0] == '\0') return Answer::stop;
        if (no_declines && ::strcasecmp(answer.data(), "no") == 0) return Answer::stop;
        if (::strcasecmp(answer.data(), "yes") == 0) return Answer::yes;
        std::printf("<%s> ???\n", answer.data());
    }
}

}  // namespace y8tools
