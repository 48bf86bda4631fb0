// volbuild: builds a whole Y8_FS volume image from files in one pass,
// reproducibly and without root: a partition volume of any size, or a boot
// floppy as bootflop and flopput make it.
#include <cinttypes>
#include <cstdio>

#include "options.h"
#include "plan.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volbuild", volbuild::usage_text,
                                  "Builds the Y8_FS volume image <image> from files: each regular file (a\n"
                                  "directory's, not below it) becomes an object named by its file name, in the\n"
                                  "byte order of the names, or as a manifest lists them. Without --size the image\n"
                                  "is as small as the table and the objects allow. With --floppy, a 1.44 MB boot\n"
                                  "floppy from BOOT.y8s, SYSTEM16.y8s and SYSTEM32.y8s in <dir>, the files stored\n"
                                  "as flopput stores them. Creation times come from SOURCE_DATE_EPOCH when it is\n"
                                  "set, so the same inputs give the same image.\n")) {
        return 0;
    }
    volbuild::Request request;
    if (!volbuild::parse_command_line(argc, argv, request)) return 1;
    volbuild::Plan plan;
    if (!volbuild::make_plan(request, plan)) {
        std::fprintf(stderr, "%s: nothing written\n", request.self);
        return 1;
    }
    if (!volbuild::write_image(request, plan)) return 1;
    if (!request.quiet) {
        std::printf("%s: %zu objects in %" PRIu32 " slots, %" PRIu32 " of %" PRIu32 " sectors in use\n",
                    request.output.c_str(), plan.objects.size(), plan.max_objects, plan.first_avail, plan.max_sectors);
    }
    return 0;
}
