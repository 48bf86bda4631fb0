// Checks a table of its own with the installed check header alone, which
// brings the handle's header with it and nothing of the table operations.
#include <y8fs_check.h>

#include <cstdio>
#include <vector>

int main() {
    y8fs_counters counters{};
    y8fs::put(counters, y8fs::counter::MaxObjects, 4u);
    y8fs::put(counters, y8fs::counter::CurObjects, 5u);
    std::vector<y8fs_problem> problems;
    y8fs_check_table(counters, {}, false, y8fs_size_unknown, problems);
    const y8fs_problem* first = y8fs_first_unsafe(problems);
    std::printf("%s\n", first == nullptr ? "none" : y8fs_problem_kind_id(first->kind));
    return 0;
}
