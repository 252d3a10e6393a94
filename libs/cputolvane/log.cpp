// SPDX-License-Identifier: BSD-3-Clause
#include "log.h"

#include <atomic>

namespace tolvane::log {
namespace {

// Keeps one sink and one level threshold as two separate atomics; write() formats only after
// enabled() passes both, then emit() calls the sink on the logging thread.
constinit std::atomic<Sink> g_sink{nullptr};
constinit std::atomic<Level> g_max_level{Level::Off};

}  // namespace

void set_sink(Sink sink) {
    g_sink.store(sink, std::memory_order_release);
}
void set_max_level(Level level) {
    g_max_level.store(level, std::memory_order_release);
}
Level max_level() {
    return g_max_level.load(std::memory_order_acquire);
}

bool enabled(Level level) {
    // Off needs its own test: as the lowest value it would pass the comparison even at the default
    // maximum (0 <= 0).
    return level != Level::Off && level <= max_level() &&
           g_sink.load(std::memory_order_acquire) != nullptr;
}

void emit(Level level, std::source_location location, std::string text) {
    // Loaded once, so the null check and the call use the same pointer even if set_sink() runs in
    // between.
    Sink sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    sink(Record{level, TARGET, location, std::move(text)});
}

}  // namespace tolvane::log
