// The server's own texts that several tests expect byte for byte: the
// greeting every connection gets first, and the printout of the default plan.
#pragma once

#include <string>

inline const std::string greeting = ">> Zorvik Server January 9, 2005\n"
                                    ">> Commands: next, upload, info, quit\n";

// What setup prints for the plan when nothing overrides a default; the
// trailing empty line is part of it.
inline const std::string default_plan = "     Real start: -2.000000\n"
                                        "       Real end: 1.000000\n"
                                        "Imaginary start: -1.000000\n"
                                        "  Imaginary end: 1.000000\n"
                                        "          Width: 640\n"
                                        "         Height: 480\n"
                                        "          Count: 100\n"
                                        "         Frames: 200\n"
                                        "\n";
