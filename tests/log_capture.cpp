// SPDX-License-Identifier: BSD-3-Clause
#include "log_capture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>

namespace tolvane::test {
namespace {

// Keeps every record that reaches the sink in one process-wide list and passes it on to an
// optional listener. The sink is a plain function, so list and listener are globals under g_mutex,
// and captures share them: a second one alive at the same time would clear the first one's records
// and, when destroyed, turn logging off for both.
std::mutex g_mutex;
std::vector<log::Record> g_records;
std::function<void(const log::Record&)> g_listener;

void capture(const log::Record& record) {
    std::function<void(const log::Record&)> listener;
    {
        std::lock_guard lock(g_mutex);
        g_records.push_back(record);
        listener = g_listener;
    }
    // Runs a copy with the mutex released, so the listener may itself call records() or clear()
    // without deadlocking.
    if (listener) listener(record);
}

}  // namespace

LogCapture::LogCapture() {
    clear();
    log::set_sink(&capture);
    log::set_max_level(log::Level::Info);
}

LogCapture::~LogCapture() {
    // Logging goes off before the listener and the records are dropped, so that later statements
    // don't fill the list again.
    log::set_max_level(log::Level::Off);
    log::set_sink(nullptr);
    on_record(nullptr);
    clear();
}

void LogCapture::on_record(std::function<void(const log::Record&)> listener) {
    std::lock_guard lock(g_mutex);
    g_listener = std::move(listener);
}

std::vector<log::Record> LogCapture::records() const {
    std::lock_guard lock(g_mutex);
    return g_records;
}

std::vector<LoggedLine> LogCapture::lines() const {
    std::vector<LoggedLine> out;
    for (const auto& r : records()) out.push_back({r.level, r.text});
    return out;
}

std::vector<std::string> LogCapture::texts(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (r.level == level) out.push_back(r.text);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(g_mutex);
    g_records.clear();
}

// Lets gtest print a mismatching line readably.
void PrintTo(const LoggedLine& line, std::ostream* os) {
    // Indexed by the level's number, so the order must follow log::Level.
    static constexpr const char* names[] = {"off", "error", "warn", "info"};
    *os << names[static_cast<int>(line.level)] << ": \"" << line.text << '"';
}

}  // namespace tolvane::test
