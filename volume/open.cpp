// The one open for writing: the refusals every writer makes before it
// changes a volume.
#include <utility>
#include <vector>

#include "y8fs.h"

namespace {

// The first problem that `rule` refuses writing for, or nullptr.
const y8fs_problem* refused_problem(std::span<const y8fs_problem> problems, y8fs_write_rule rule) {
    if (rule == y8fs_write_rule::sound) return problems.empty() ? nullptr : &problems.front();
    return y8fs_first_unsafe(problems);
}

}  // namespace

y8fs_writable y8fs_open_for_writing(const char* path, y8fs_kind kind, y8fs_write_rule rule, y8fs_table_pass* pass) {
    return y8fs_open_for_writing(path, y8fs_options(kind, 0, y8fs_table_read::whole, y8fs_trust::checked), rule, pass);
}

y8fs_writable y8fs_open_for_writing(const char* path, const y8fs_open_options& where, y8fs_write_rule rule,
                                    y8fs_table_pass* pass) {
    y8fs_writable result;
    // The table whole and checked, or in the pass's pieces with CurObjects
    // as it stands, which the pass checks.
    y8fs_open_options options = where;
    options.readonly = 0;
    options.table = pass == nullptr ? y8fs_table_read::whole : y8fs_table_read::none;
    options.trust = pass == nullptr ? y8fs_trust::checked : y8fs_trust::trusted;
    options.problems = nullptr;
    y8fs_handle volume(y8fs_open(path, options));
    if (volume == nullptr) return result;
    std::vector<y8fs_problem> problems;
    if (pass != nullptr) {
        // The check and whatever else the writer needs of the table: one pass.
        pass->problems = &problems;
        const int read = y8fs_pass_table(*volume, path, *pass);
        pass->problems = nullptr;
        if (read != 0) return result;
    }
    if (volume->floppy) {
        result.refused = y8fs_refusal::floppy;
        return result;
    }
    if (pass == nullptr) problems = y8fs_table_problems(*volume);
    if (const y8fs_problem* first = refused_problem(problems, rule); first != nullptr) {
        result.refused = y8fs_refusal::damaged;
        result.problem = *first;
        return result;
    }
    result.refused = y8fs_refusal::none;
    result.volume = std::move(volume);
    return result;
}
