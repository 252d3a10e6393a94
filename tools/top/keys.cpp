// SPDX-License-Identifier: BSD-3-Clause
#include "keys.h"

#include <algorithm>
#include <cstdio>

#include "options.h"
#include "text.h"

namespace tolvane::top {
namespace {

// Turns the bytes a terminal sends into keys and applies them one at a time to the view. take_keys
// walks the byte buffer, measures each escape sequence or UTF-8 character before decoding it, and
// erases just what it consumed, so a piece cut off by a read can wait for the next call. apply_key
// then routes a key by the state of the view: open help swallows it, an open prompt takes it next,
// and otherwise it scrolls, sorts or switches a mode. Quitting and a new interval go beyond the
// view and are handed back in KeyOutcome.
constexpr char kEsc = '\x1b';
// What may be typed at a prompt, in bytes.
constexpr std::size_t kMaxInput = 64;

// The key a whole CSI or SS3 sequence stands for: `body` is what follows
// ESC [ or ESC O, its final byte last.
KeyKind sequence_key(char introducer, std::string_view body) {
    // `body` must not be empty, since back() needs a byte; take_keys only passes sequences of
    // three bytes or more. For ESC [ 5 ~ the body is "5~", the parameter "5" and the key page_up.
    const char final_byte = body.back();
    const std::string_view params = body.substr(0, body.size() - 1);
    if (params.empty() || introducer == 'O') {
        switch (final_byte) {
            case 'A':
                return KeyKind::up;
            case 'B':
                return KeyKind::down;
            case 'H':
                return KeyKind::home;
            case 'F':
                return KeyKind::end;
            default:
                return KeyKind::other;
        }
    }
    // A letter with parameters, such as ESC [ 1;5 A for a modified arrow, ends here as `other` and
    // scrolls nothing.
    if (final_byte != '~') return KeyKind::other;
    if (params == "1" || params == "7") return KeyKind::home;
    if (params == "4" || params == "8") return KeyKind::end;
    if (params == "5") return KeyKind::page_up;
    if (params == "6") return KeyKind::page_down;
    return KeyKind::other;
}

// The length of the escape sequence at the start of `bytes` (an Esc), 0
// when it is not complete yet, 1 for an Esc that starts none.
std::size_t sequence_length(std::string_view bytes) {
    if (bytes.size() < 2) return 0;
    if (bytes[1] == 'O') return bytes.size() >= 3 ? 3 : 0;
    if (bytes[1] != '[') return 1;
    // Parameter and intermediate bytes, then a final byte in 0x40..0x7E.
    for (std::size_t i = 2; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x40 && c <= 0x7E) return i + 1;
        // The byte that broke the sequence is not counted: for ESC [ 1 ESC the length is 3, and
        // take_keys reads the second Esc as the start of a new key.
        if (c < 0x20 || c > 0x3F) return i;  // broken off: what came is dropped
    }
    return 0;
}

// The length of the UTF-8 character at the start of `bytes`, 0 when it is
// not complete yet.
std::size_t character_length(std::string_view bytes) {
    const auto c = static_cast<unsigned char>(bytes[0]);
    // Only the lead byte decides: 0xC3 announces 2 bytes, 0xE2 announces 3. A stray continuation
    // byte (0x80..0xBF) counts as 1, so decoding still moves on.
    const std::size_t length = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return bytes.size() >= length ? length : 0;
}

// Pops UTF-8 continuation bytes (10xxxxxx) until a byte of another kind has gone too, so Backspace
// on C3 A9 removes both bytes.
void remove_last_character(std::string& text) {
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((c & 0xC0) != 0x80) return;
    }
}

// The order is that of kColumns in layout.cpp. The < and > keys step through this list, so the two
// must change together.
std::vector<Column> columns_of(bool dram) {
    std::vector<Column> columns = {Column::uid, Column::user,  Column::watts,
                                   Column::cpu, Column::share, Column::cycles};
    if (dram) columns.push_back(Column::dram);
    return columns;
}

// Upper case only: 's' and 'd' open the interval prompt. apply_key asks here first, so a letter
// added to this list no longer reaches the switch there.
std::optional<Column> sort_key(char c) {
    switch (c) {
        case 'W':
            return Column::watts;
        case 'P':
            return Column::cpu;
        case 'S':
            return Column::share;
        case 'C':
            return Column::cycles;
        case 'N':
            return Column::uid;
        case 'U':
            return Column::user;
        case 'D':
            return Column::dram;
        default:
            return std::nullopt;
    }
}

// Enter and Esc leave the switch by break and close the prompt below; typing, Backspace and keys
// without a meaning here return early and keep it open.
KeyOutcome apply_prompt_key(View& view, const Key& key) {
    KeyOutcome outcome;
    switch (key.kind) {
        case KeyKind::character:
            // A character goes in whole or not at all: with 63 bytes typed, a two-byte one is
            // refused, so the limit never splits it.
            if (view.input.size() + key.text.size() <= kMaxInput) view.input += key.text;
            return outcome;
        case KeyKind::backspace:
            remove_last_character(view.input);
            return outcome;
        case KeyKind::escape:
            break;
        case KeyKind::enter:
            if (view.prompt == Prompt::filter) {
                view.filter = view.input;
                // Another filter gives other rows, so the old scroll position is dropped.
                view.first_row = 0;
            } else if (!view.input.empty()) {
                double seconds = 0;
                if (parse_interval(view.input.c_str(), seconds)) {
                    outcome.interval = seconds;
                } else {
                    // A refused entry closes the prompt as well; the interval stays as it was and
                    // the message stands until the next key.
                    view.message = "invalid interval '" + printable(view.input) + "' (" +
                                   interval_bounds() + ")";
                }
            }
            break;
        default:
            return outcome;
    }
    view.prompt = Prompt::none;
    view.input.clear();
    return outcome;
}

void scroll(View& view, KeyKind kind, const Screen& screen) {
    const std::size_t last_first = screen.rows > screen.shown ? screen.rows - screen.shown : 0;
    // At least one row, so the page keys still move when no row was drawn.
    const std::size_t page = std::max<std::size_t>(screen.shown, 1);
    // Moves start from the row really drawn, as layout_screen may have clamped view.first_row.
    // With 50 rows, 20 shown and first at 25, page down gives min(45, 30) = 30.
    const std::size_t first = std::min(screen.first_row, last_first);
    switch (kind) {
        case KeyKind::up:
            view.first_row = first > 0 ? first - 1 : 0;
            break;
        case KeyKind::down:
            view.first_row = std::min(first + 1, last_first);
            break;
        case KeyKind::page_up:
            view.first_row = first - std::min(first, page);
            break;
        case KeyKind::page_down:
            view.first_row = std::min(first + page, last_first);
            break;
        case KeyKind::home:
            view.first_row = 0;
            break;
        case KeyKind::end:
            view.first_row = last_first;
            break;
        default:
            break;
    }
}

}  // namespace

std::vector<Key> take_keys(std::string& bytes, bool flush) {
    std::vector<Key> keys;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::string_view rest = std::string_view(bytes).substr(i);
        const char c = rest[0];
        if (c == kEsc) {
            const std::size_t length = sequence_length(rest);
            if (length == 0 && !flush) break;
            if (length <= 1) {
                keys.push_back({KeyKind::escape, {}});
                // A length of 0 gets here only with `flush`: an unfinished ESC [ becomes one Esc
                // key and its remaining bytes go with it. A length of 1 takes the Esc alone, and
                // the next byte is decoded as a key of its own.
                i += length == 0 ? rest.size() : 1;
                continue;
            }
            // A broken-off sequence ends in a byte below 0x40 or is only two bytes long; it
            // becomes one `other` key and is not decoded.
            const bool whole = length >= 3 && static_cast<unsigned char>(rest[length - 1]) >= 0x40;
            keys.push_back(
                {whole ? sequence_key(rest[1], rest.substr(2, length - 2)) : KeyKind::other, {}});
            i += length;
            continue;
        }
        if (c == '\r' || c == '\n') {
            keys.push_back({KeyKind::enter, {}});
        } else if (c == '\x7f' || c == '\b') {
            keys.push_back({KeyKind::backspace, {}});
        } else if (static_cast<unsigned char>(c) < 0x20) {
            keys.push_back({KeyKind::other, {}});
        } else {
            const std::size_t length = character_length(rest);
            if (length == 0 && !flush) break;
            const std::size_t taken = length == 0 ? rest.size() : length;
            keys.push_back({KeyKind::character, std::string(rest.substr(0, taken))});
            i += taken;
            continue;
        }
        ++i;
    }
    // Erased once, after the loop, because `rest` views this same string.
    bytes.erase(0, i);
    return keys;
}

KeyOutcome apply_key(View& view, const Key& key, const Screen& screen, bool dram) {
    if (view.help) {
        // The key is used up by closing the help: 'q' here does not quit.
        view.help = false;
        return {};
    }
    if (view.prompt != Prompt::none) return apply_prompt_key(view, key);
    view.message.clear();
    KeyOutcome outcome;
    if (key.kind != KeyKind::character) {
        scroll(view, key.kind, screen);
        return outcome;
    }
    // Commands are single bytes; a longer UTF-8 character is ignored without a message.
    if (key.text.size() != 1) return outcome;
    const char c = key.text[0];
    if (const auto column = sort_key(c)) {
        if (*column == Column::dram && !dram) {
            view.message = "no DRAM column on this machine";
        } else if (*column == Column::uid && view.cgroups) {
            view.message = "no UID column in the cgroup view";
        } else {
            view.sort = *column;
            // Choosing a column restores its own order, so pressing the same letter twice does not
            // reverse it.
            view.reversed = false;
        }
        return outcome;
    }
    switch (c) {
        case 'q':
            outcome.quit = true;
            break;
        case 'h':
        case '?':
            view.help = true;
            break;
        case 'R':
        case 'I':
            view.reversed = !view.reversed;
            break;
        case '<':
        case '>': {
            const std::vector<Column> columns = columns_of(dram);
            auto at = std::find(columns.begin(), columns.end(), view.sort);
            // The sort column may be missing from the list, as DRAM is when `dram` is false; then
            // there is no neighbour to step to.
            if (at == columns.end()) break;
            if (c == '<' && at != columns.begin()) view.sort = *(at - 1);
            if (c == '>' && at + 1 != columns.end()) view.sort = *(at + 1);
            break;
        }
        case ' ':
            scroll(view, KeyKind::page_down, screen);
            break;
        case '/':
        case 'f':
            view.prompt = Prompt::filter;
            // The prompt opens with the current filter for editing: Enter alone keeps it, Esc
            // drops the edits.
            view.input = view.filter;
            break;
        case 'd':
        case 's':
            view.prompt = Prompt::interval;
            view.input.clear();
            break;
        case 'z':
        case 'F':
            view.frozen = !view.frozen;
            break;
        case 'g':
            view.cgroups = !view.cgroups;
            view.first_row = 0;
            if (view.cgroups && view.sort == Column::uid) view.sort = Column::watts;
            break;
        default:
            view.message = "unknown key '" + printable(key.text) + "': h for help";
            break;
    }
    return outcome;
}

}  // namespace tolvane::top
