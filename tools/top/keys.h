/* SPDX-License-Identifier: BSD-3-Clause */
// The keys of tolvane-top's interactive screen: the bytes a terminal sends
// decoded into keys, and what each key does to the view. Pure: the terminal
// is read in terminal.h, the screen laid out in layout.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "layout.h"

namespace tolvane::top {

enum class KeyKind {
    character,  // `text` holds it (one UTF-8 character)
    up,
    down,
    page_up,
    page_down,
    home,
    end,
    enter,
    escape,
    backspace,
    other,  // a control or an escape sequence that means nothing here
};

struct Key {
    KeyKind kind = KeyKind::other;
    std::string text;
    bool operator==(const Key&) const = default;
};

// How long the rest of an escape sequence may take to come after its Esc;
// an Esc alone that long is the Esc key.
inline constexpr int kEscapeWaitMilliseconds = 50;

// Takes the keys from the start of `bytes` and leaves in it an escape
// sequence that may still be coming, unless `flush`: then what is left of
// one is the Esc key.
std::vector<Key> take_keys(std::string& bytes, bool flush);

// What a key asks of the run beyond the view.
struct KeyOutcome {
    bool quit = false;
    std::optional<double> interval;  // the new interval, in the bounds of -i
};

// Applies `key` to `view`; `screen` is the screen last drawn (for the page
// size and the rows there are), `dram` whether there is a DRAM column.
KeyOutcome apply_key(View& view, const Key& key, const Screen& screen, bool dram);

}  // namespace tolvane::top
