/* SPDX-License-Identifier: BSD-3-Clause */
// The library's levelled logging facade. It starts with no sink and the
// maximum level off; the library itself never changes either, so by default
// nothing is formatted or emitted. In-tree C++ code (tests, tools) installs a
// sink through set_sink/set_max_level; neither is exported from the .so.
#pragma once

#include <fmt/format.h>

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolvane::log {

// Ordered so that a larger value is more verbose; Off lets nothing through.
enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3 };

inline constexpr std::string_view TARGET = "tolvane";

struct Record {
    Level level;
    std::string_view target;
    std::source_location location;
    std::string text;
};

using Sink = void (*)(const Record&);

void set_sink(Sink sink);
void set_max_level(Level level);
Level max_level();

// Whether a statement at this level would reach a sink.
bool enabled(Level level);
void emit(Level level, std::source_location location, std::string text);

// A format string that also captures where the log statement stands.
template <typename... Args>
struct Format {
    template <typename S>
    consteval Format(const S& s, std::source_location loc = std::source_location::current())
        : fmt(s), location(loc) {}
    fmt::format_string<Args...> fmt;
    std::source_location location;
};

template <typename... Args>
void write(Level level, const Format<std::type_identity_t<Args>...>& f, Args&&... args) {
    if (!enabled(level)) return;
    emit(level, f.location, fmt::format(f.fmt, std::forward<Args>(args)...));
}

template <typename... Args>
void error(Format<std::type_identity_t<Args>...> f, Args&&... args) {
    write<Args...>(Level::Error, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(Format<std::type_identity_t<Args>...> f, Args&&... args) {
    write<Args...>(Level::Warn, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(Format<std::type_identity_t<Args>...> f, Args&&... args) {
    write<Args...>(Level::Info, f, std::forward<Args>(args)...);
}

}  // namespace tolvane::log

namespace tolvane {
// First argument of every message the library logs.
inline constexpr std::string_view LOG_TAG = "cputolvane_kiln";
}  // namespace tolvane
