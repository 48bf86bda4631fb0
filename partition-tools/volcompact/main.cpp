// volcompact: moves the objects of a Y8_FS volume down so that its free
// space lies in one run at the append point, once the user has confirmed.
#include "compact.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volcompact", volcompact_tool::usage_text,
                                  "Moves every object of the Y8_FS volume on a disk partition or in an image\n"
                                  "file down to the start of its data area, so that all free space lies in one\n"
                                  "run at the append point, and drops the deleted entries from its table, once\n"
                                  "you type \"yes\" to its question (-y, --yes: without asking). -n, --dry-run:\n"
                                  "the plan only, nothing written. -q, --quiet: nothing but errors and, without\n"
                                  "-y, the question. A volume that does not check clean is refused: repair it\n"
                                  "with volcheck --repair first.\n")) {
        return 0;
    }
    static volcompact_tool::Request request;
    if (!volcompact_tool::parse_command_line(argc, argv, request)) return 1;
    return volcompact_tool::compact(request);
}
