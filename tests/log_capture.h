/* SPDX-License-Identifier: BSD-3-Clause */
// Collects the library's log records for a test. Installing a capture turns
// logging on at the most verbose level; destroying it turns it off again.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "log.h"

namespace tolvane::test {

struct LoggedLine {
    log::Level level;
    std::string text;
    bool operator==(const LoggedLine&) const = default;
};

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record since construction or the last clear(), oldest first.
    std::vector<LoggedLine> lines() const;
    std::vector<log::Record> records() const;
    // Only the texts of records at the given level.
    std::vector<std::string> texts(log::Level level) const;
    void clear();
    // Also hands every record to `listener` as it is logged (nullptr: none).
    void on_record(std::function<void(const log::Record&)> listener);
};

void PrintTo(const LoggedLine& line, std::ostream* os);

inline LoggedLine error_line(std::string text) {
    return {log::Level::Error, std::move(text)};
}
inline LoggedLine warn_line(std::string text) {
    return {log::Level::Warn, std::move(text)};
}
inline LoggedLine info_line(std::string text) {
    return {log::Level::Info, std::move(text)};
}

// A message as the library logs it, behind its tag.
inline std::string tagged(const std::string& text) {
    return std::string(LOG_TAG) + ": " + text;
}

}  // namespace tolvane::test
