// volprep: turns a blanked disk partition into an empty Y8_FS volume, once
// the user has confirmed with "yes".
#include "prep.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volprep", volprep::usage_text,
                                  "Turns a blanked disk partition, or an image file, into an empty Y8_FS volume\n"
                                  "with room for <max-objects> objects and system areas of <16-sects> and\n"
                                  "<32-sects> sectors, once you type \"yes\" to its question (-y, --yes: without\n"
                                  "asking). -q, --quiet: nothing but errors and, without -y, the question.\n")) {
        return 0;
    }
    volprep::Request request;
    if (!volprep::parse_command_line(argc, argv, request)) return 1;
    return volprep::prep(request);
}
