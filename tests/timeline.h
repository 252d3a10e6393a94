/* SPDX-License-Identifier: BSD-3-Clause */
// Kernel calls and log records in the one order they happened, so that a
// test can tell a message logged before a close from one logged after it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "log_capture.h"

namespace tolvane::test {

class Timeline {
  public:
    // Records every call `kernel` makes from now on (as "<call text>") and
    // every record `logs` captures (as "log: <text>").
    Timeline(FakeKernel& kernel, LogCapture& logs) : kernel_(kernel), logs_(logs) {
        for (int kind = 0; kind <= static_cast<int>(CallKind::LibbpfNumPossibleCpus); ++kind) {
            kernel.after_every(static_cast<CallKind>(kind), [this] {
                const auto calls = kernel_.calls();
                add(calls.back().text);
            });
        }
        logs.on_record([this](const log::Record& record) { add("log: " + record.text); });
    }
    ~Timeline() {
        logs_.on_record(nullptr);
        kernel_.clear_hooks();
    }
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Where an entry first appears, or -1.
    int index_of(const std::string& entry) const {
        const auto all = entries();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i] == entry) return static_cast<int>(i);
        return -1;
    }

  private:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }

    FakeKernel& kernel_;
    LogCapture& logs_;
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

}  // namespace tolvane::test
