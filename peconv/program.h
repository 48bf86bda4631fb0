// The peconv program on the floppy access unit: its console dialogue, the
// reading of the executable and the writing of the application file. main
// only starts the unit and hands the command line over.
#pragma once

// Runs the program on its command line (argv[0] is the program's name) and
// gives its exit status. Failures that the unit handles (a DOS error while
// measuring the input, an argument too long) end the program from within.
[[nodiscard]] int RunPeconv(int argc, char** argv);
