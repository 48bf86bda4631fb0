// The confirmation dialogue of the partition tools: the question, one whole
// line as the answer, compared without regard to case.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include "options.h"

namespace y8tools {

enum class Answer { yes, stop };

// Reads the next line of `in`, however long, without its line end. False
// when the input ends before a byte of it; a last line without a line end
// counts.
[[nodiscard]] inline bool read_answer_line(std::FILE* in, std::string& line) {
    line.clear();
    int c = std::getc(in);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = std::getc(in)) line += static_cast<char>(c);
    return true;
}

// Whether `line` is `word` and nothing else, letters of either case.
[[nodiscard]] inline bool is_answer(std::string_view line, std::string_view word) {
    if (line.size() != word.size()) return false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(word[i]))) {
            return false;
        }
    }
    return true;
}

// Asks `question` on standard output until the answer is "yes" (yes), or the
// input ends, the answer is empty or, when `no_declines`, it is "no" (stop).
// Only a whole line counts: any other answer, however long, is echoed whole
// as "<answer> ???" and the question asked again.
[[nodiscard]] inline Answer confirm(std::string_view question, bool no_declines) {
    std::string answer;
    for (;;) {
        std::fwrite(question.data(), 1, question.size(), stdout);
        std::fflush(stdout);
        if (!read_answer_line(stdin, answer) || answer.empty()) return Answer::stop;
        if (no_declines && is_answer(answer, "no")) return Answer::stop;
        if (is_answer(answer, "yes")) return Answer::yes;
        std::fputc('<', stdout);
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        std::fputs("> ???\n", stdout);
    }
}

// The confirmation of a command line that gave -y or --yes: the question is
// not asked and standard input not read, so that a script runs the tool with
// no input at all.
[[nodiscard]] inline Answer confirm_unless(bool given_yes, std::string_view question, bool no_declines) {
    return given_yes ? Answer::yes : confirm(question, no_declines);
}

// Takes every "-y" and "--yes" out of argv (the tools whose other arguments
// are positional): true when there was one. argc is made to match.
[[nodiscard]] inline bool take_yes_arguments(int& argc, char** argv) {
    return take_flag_argument(argc, argv, {"-y", "--yes"});
}

}  // namespace y8tools
