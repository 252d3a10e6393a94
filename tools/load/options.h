// tolvane-load's command line.
#pragma once

#include "load.h"

namespace tolvane::load {

struct Options {
    bool unload = false;
    bool verbose = false;
};

// What the command line asks for: run with these options, or exit at once
// with this status (after --help, --version or a usage error, all reported).
struct Parsed {
    Options options;
    bool exit_now = false;
    int exit_code = kExitOk;
};

Parsed parse_options(int argc, char** argv);

}  // namespace tolvane::load
