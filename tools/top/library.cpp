// SPDX-License-Identifier: BSD-3-Clause
#include "library.h"

#include <mutex>
#include <string>
#include <string_view>

#include "log.h"

namespace tolvane::top {
namespace {

// The log facade takes a plain function, so what the sink keeps is global.
// The registry logs under its own lock, from whichever thread called it.
std::mutex g_first_error_mutex;
std::optional<std::string> g_first_error;

std::string without_log_tag(std::string_view text) {
    const std::string tag = std::string(LOG_TAG) + ": ";
    if (text.starts_with(tag)) text.remove_prefix(tag.size());
    return std::string(text);
}

void keep_first_error(const log::Record& record) {
    if (record.level != log::Level::Error) return;
    std::lock_guard lock(g_first_error_mutex);
    if (!g_first_error) g_first_error = without_log_tag(record.text);
}

// Keeps the first error the library logs while it exists; the facade is off
// again afterwards, as the library leaves it.
class FirstErrorCapture {
  public:
    FirstErrorCapture() {
        {
            std::lock_guard lock(g_first_error_mutex);
            g_first_error.reset();
        }
        log::set_sink(keep_first_error);
        log::set_max_level(log::Level::Error);
    }
    ~FirstErrorCapture() {
        log::set_max_level(log::Level::Off);
        log::set_sink(nullptr);
    }
    FirstErrorCapture(const FirstErrorCapture&) = delete;
    FirstErrorCapture& operator=(const FirstErrorCapture&) = delete;

    std::optional<std::string> first_error() const {
        std::lock_guard lock(g_first_error_mutex);
        return g_first_error;
    }
};

}  // namespace

bool Library::rapl_available() const {
    return is_rapl_available(*kernel_);
}

bool Library::program_present() {
    return registry_->is_bpf_program_present();
}

bool Library::tracking() {
    return registry_->is_tracking();
}

Result<void> Library::start_tracking() {
    const FirstErrorCapture capture;
    if (registry_->start_tracking()) return {};
    // Every way a start fails is logged; the fallback only keeps the line
    // meaningful should a future failure not be.
    return fail(capture.first_error().value_or("the library logged no reason"));
}

void Library::stop_tracking() {
    registry_->stop_tracking();
}

std::optional<std::uint64_t> Library::desync_count() {
    const std::uint64_t count = registry_->read_desync_count();
    if (count == UINT64_MAX) return std::nullopt;
    return count;
}

Result<std::vector<std::uint32_t>> Library::retire_uids(std::span<const UidRetirement> uids) {
    return registry_->retire_uids(uids);
}

Result<std::vector<CpuBacklog>> Library::cpu_backlog() {
    return registry_->read_cpu_backlog();
}

}  // namespace tolvane::top
