// The process around tolvane-top's run: its standard descriptors and the
// stop signals.
#pragma once

namespace tolvane::top {

// Opens /dev/null on each of descriptors 0-2 that is closed, so that no
// descriptor the library opens later (a perf event, a pinned map) gets one of
// those numbers and receives the output. Runs first in main. Ends the process
// with kExitFailure when /dev/null cannot be opened.
void open_missing_standard_descriptors();

}  // namespace tolvane::top
