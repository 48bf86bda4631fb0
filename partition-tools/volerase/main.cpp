// volerase: deletes a named object from a Y8_FS volume on a disk partition,
// once the user has confirmed with "yes".
#include "erase.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volerase", volerase_tool::usage_text,
                                  "Deletes the named object from the Y8_FS volume on a disk partition or in\n"
                                  "an image file, once you type \"yes\" to its question (-y, --yes: without\n"
                                  "asking). -q, --quiet: nothing but errors and, without -y, the question.\n")) {
        return 0;
    }
    // Kept until the process ends: the option copies are never freed.
    static volerase_tool::Request request;
    if (!volerase_tool::parse_command_line(argc, argv, request)) return 1;
    return volerase_tool::erase(request);
}
