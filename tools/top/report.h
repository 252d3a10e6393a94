// tolvane-top's exit codes and its one way of saying why it stops.
#pragma once

namespace tolvane::top {

enum ExitCode : int {  // documented in kUsage
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
    kExitNoRapl = 3,
    kExitNoProgram = 4,
    kExitStartFailed = 5,
    kExitTextfile = 6,
    kExitAnotherClient = 7,
};

inline constexpr const char* kProgramName = "tolvane-top";

// Prints "tolvane-top: <message>" as one line on stderr and returns `code`.
[[gnu::format(printf, 2, 3)]] int fail(int code, const char* format, ...);

}  // namespace tolvane::top
