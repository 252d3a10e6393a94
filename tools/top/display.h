/* SPDX-License-Identifier: BSD-3-Clause */
// The table on a terminal: the latest sample (or the one frozen) drawn in
// the user's view, and, with keys, the wait between two samples that takes
// them as they are typed.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "keys.h"
#include "layout.h"
#include "sampler.h"
#include "terminal.h"

namespace tolvane::top {

class Display {
  public:
    // `interactive`: keys are read, the status line gives the key hint.
    // `cgroups`: start in the cgroup view.
    explicit Display(bool interactive, bool cgroups = false) {
        view_.interactive = interactive;
        view_.cgroups = cgroups;
    }

    void update(Sample sample) { latest_ = std::move(sample); }

    KeyOutcome apply(const Key& key);

    // One redraw of the terminal as it is now (its size asked anew).
    std::string text();

  private:
    const Sample* shown() const;

    View view_;
    std::optional<Sample> latest_;
    std::optional<Sample> frozen_;
    Screen screen_;  // as last drawn
    std::size_t warnings_shown_ = 0;
};

enum class Waited { deadline, quit, output_failed };

// Waits for `deadline` (monotonic seconds) or a stop signal, applying every
// key typed meanwhile and redrawing after it and after a resize through
// `show` (false: the output failed). A new interval moves the deadline: the
// next sample comes that long after the last. Never later than the
// deadline, not even for the rest of an escape sequence.
Waited wait_with_keys(TerminalSession& session, Display& display, double& deadline,
                      double& interval, const std::function<bool(const std::string&)>& show);

}  // namespace tolvane::top
