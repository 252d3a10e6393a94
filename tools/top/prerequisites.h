// What tolvane-top checks before it starts tracking.
#pragma once

namespace tolvane::top {

// One line that says what is missing and what fixes it; 0 when nothing is.
int check_prerequisites();

// Whether a BPF link of any process runs the pinned accounting program.
// Unknown (the pin or the link table cannot be read) counts as no: the start
// that follows reports what is really wrong.
bool program_attached_elsewhere();

}  // namespace tolvane::top
