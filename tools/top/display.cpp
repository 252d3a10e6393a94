// SPDX-License-Identifier: BSD-3-Clause
#include "display.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "process.h"
#include "render.h"
#include "text.h"

namespace tolvane::top {
namespace {

// Draws the frozen or latest sample as terminal text, and runs the wait between samples in which
// keys and resizes redraw it. A key goes through apply, which changes the view, and then text,
// which lays the view out again. Both share the view and the last screen, so a key acts on the
// rows last drawn.
constexpr const char* kShowCursor = "\x1b[?25h";
constexpr const char* kHideCursor = "\x1b[?25l";

}  // namespace

KeyOutcome Display::apply(const Key& key) {
    const Sample* sample = shown();
    // Before the first sample there is nothing to look at, so the last argument is false.
    const KeyOutcome outcome = apply_key(view_, key, screen_, sample && !sample->dram.empty());
    // Frozen: the sample of the moment; thawed: the latest again.
    if (view_.frozen && !frozen_) frozen_ = latest_;
    // With the copy dropped, shown() falls back to the latest sample, which update() kept
    // replacing during the freeze.
    if (!view_.frozen) frozen_.reset();
    return outcome;
}

std::string Display::text() {
    const TableSpace space = terminal_space();
    if (view_.help) return screen_text(help_lines(space)) + kHideCursor;
    const Sample* sample = shown();
    if (sample == nullptr) {
        // A width of 0 sets no limit, so the line stays whole.
        const std::size_t columns = space.columns == 0 ? SIZE_MAX : space.columns;
        return screen_text(
            {ellipsized("tolvane-top  the first sample comes one interval after the start", columns)
                 .text});
    }
    // A new warning shows in the status line (all of them go to standard
    // error at the end).
    if (const auto& held = held_warnings(); held.size() > warnings_shown_) {
        // If the count goes from 1 to 3 between redraws, only the third warning is shown.
        warnings_shown_ = held.size();
        view_.message = held.back();
    }
    screen_ = layout_screen(*sample, view_, space);
    // The row the layout settled on becomes the start for the next key.
    view_.first_row = screen_.first_row;
    // At a prompt the cursor stands after what was typed.
    const char* cursor = !view_.interactive             ? ""
                         : view_.prompt != Prompt::none ? kShowCursor
                                                        : kHideCursor;
    return screen_text(screen_.lines) + cursor;
}

// The pointer leads into the optionals, so it must not be kept across update() or apply().
const Sample* Display::shown() const {
    if (frozen_) return &*frozen_;
    return latest_ ? &*latest_ : nullptr;
}

Waited wait_with_keys(TerminalSession& session, Display& display, double& deadline,
                      double& interval, const std::function<bool(const std::string&)>& show) {
    // Standard input stays first: index 1 means a resize below, and the escape wait takes only the
    // first entry.
    const int fds[] = {STDIN_FILENO, session.resize_fd()};
    for (;;) {
        const int ready = wait_until(deadline, fds);
        if (ready < 0) return Waited::deadline;
        if (ready == 1) {
            if (session.take_resize() && !show(display.text())) return Waited::output_failed;
            continue;
        }
        std::string pending = read_available(STDIN_FILENO);
        if (pending.empty()) return Waited::quit;  // the terminal is gone: nothing will come
        std::vector<Key> keys = take_keys(pending, false);
        if (!pending.empty()) {
            // The rest of an escape sequence, or nothing: then it was Esc.
            const double until =
                std::min(deadline, monotonic_seconds() + kEscapeWaitMilliseconds / 1000.0);
            if (wait_until(until, std::span(fds, 1)) == 0) pending += read_available(STDIN_FILENO);
            for (Key& key : take_keys(pending, true)) keys.push_back(std::move(key));
        }
        for (const Key& key : keys) {
            const KeyOutcome outcome = display.apply(key);
            if (outcome.quit) return Waited::quit;
            if (outcome.interval) {
                // Keeps the last sample as the base: deadline 105 with interval 5 becomes 102 when
                // the interval drops to 2.
                deadline += *outcome.interval - interval;
                interval = *outcome.interval;
            }
        }
        // One redraw covers the whole batch of keys.
        if (!show(display.text())) return Waited::output_failed;
    }
}

}  // namespace tolvane::top
