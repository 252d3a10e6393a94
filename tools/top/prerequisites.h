// What tolvane-top checks before it starts tracking.
#pragma once

namespace tolvane::top {

// One line that says what is missing and what fixes it; 0 when nothing is.
int check_prerequisites();

}  // namespace tolvane::top
