// SPDX-License-Identifier: BSD-3-Clause
#include "timer_mode.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "timer_probe.h"
#include "timer_probe.skel.h"

namespace tolvane::load {
namespace {

using ProbeSkeleton = std::unique_ptr<timer_probe_bpf, decltype(&timer_probe_bpf__destroy)>;

// The verifier's reason, from its log: the last line that is not one of its
// closing statistics ("processed N insns ...", "verification time ...",
// "stack depth ...").
std::string verifier_reason(const std::string& log) {
    // Going through c_str() ends the view at the first NUL; the string itself is the full 64 KiB
    // buffer, mostly zeros after a short log.
    std::string_view text(log.c_str());
    std::string_view reason;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        // Drops the line and its newline. A last line without a newline takes all the remaining
        // text, so the loop ends.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.empty() || line.starts_with("processed ") ||
            line.starts_with("verification time ") || line.starts_with("stack depth ")) {
            continue;
        }
        // Overwritten by each line that counts, so the last one stays. A log of "invalid access. "
        // followed by "processed 9 insns" gives "invalid access" after the trimming below. With no
        // such line the result is empty, which probe() tests for.
        reason = line;
    }
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.'))
        reason.remove_suffix(1);
    return std::string(reason);
}

// Loads the probe and runs it once: the TIMER_PROBE_* bits, or why there
// are no timers.
Result<TimerMode> probe() {
    ProbeSkeleton skel(timer_probe_bpf__open(), timer_probe_bpf__destroy);
    if (skel == nullptr) {
        return TimerMode{TOLVANE_TIMERS_OFF,
                         std::string("the timer probe cannot be opened: ") + std::strerror(errno)};
    }
    std::string log(1 << 16, '\0');
    // Has to come between open and load, since the load is what fills the buffer. libbpf keeps
    // only the pointer, so `log` must outlive the load and must not be resized before it.
    bpf_program__set_log_buf(skel->progs.timer_probe, log.data(), log.size());
    if (const int err = timer_probe_bpf__load(skel.get()); err != 0) {
        const std::string why = verifier_reason(log);
        // The verifier also answers EACCES when it rejects a program, so the number alone does not
        // mean missing privileges. Only an empty log does: the verifier then gave no reason of its
        // own. A rejection with a reason falls through and means no timers, not an error.
        if ((err == -EPERM || err == -EACCES) && why.empty()) {
            return std::unexpected(Error::text_about_os(
                std::string("loading the timer probe was not permitted: ") + std::strerror(-err) +
                    " (run as root, or with CAP_BPF and CAP_PERFMON)",
                -err));
        }
        return TimerMode{TOLVANE_TIMERS_OFF,
                         "the kernel refuses BPF timers (" +
                             (why.empty() ? std::string(std::strerror(-err)) : why) + ")"};
    }
    // A socket filter needs at least an Ethernet header of input.
    std::array<unsigned char, 64> packet{};
    LIBBPF_OPTS(bpf_test_run_opts, run, .data_in = packet.data(), .data_size_in = packet.size(),
                .repeat = 1);
    // Zero here says only that the run took place; what the probe found out is in run.retval.
    if (bpf_prog_test_run_opts(bpf_program__fd(skel->progs.timer_probe), &run) != 0) {
        return TimerMode{TOLVANE_TIMERS_OFF,
                         std::string("the timer probe cannot run: ") + std::strerror(errno)};
    }
    // The better mode is tested first, so it wins when both bits are set. It is the one result
    // with an empty reason, as nothing is lost.
    if ((run.retval & TIMER_PROBE_CPU_PIN) != 0) return TimerMode{TOLVANE_TIMERS_CPU_PINNED, {}};
    if ((run.retval & TIMER_PROBE_STARTS) != 0) {
        return TimerMode{TOLVANE_TIMERS_UNPINNED,
                         "the kernel cannot pin a BPF timer to its CPU (Linux 6.7 can)"};
    }
    return TimerMode{TOLVANE_TIMERS_OFF, "a BPF timer does not start on this kernel"};
}

}  // namespace

// "off" is answered without loading the probe, so it cannot fail for lack of permission here.
// Otherwise the probe sets the upper limit and the choice can only lower it.
Result<TimerMode> choose_timer_mode(TimerChoice choice) {
    if (choice == TimerChoice::off) return TimerMode{TOLVANE_TIMERS_OFF, "--interval-timers off"};
    auto found = probe();
    if (!found) return found;
    // Only a pinned result is lowered. If the probe found unpinned timers or none, its own reason
    // stays, as the kernel and not the option set the limit.
    if (choice == TimerChoice::unpinned && found->mode == TOLVANE_TIMERS_CPU_PINNED) {
        return TimerMode{TOLVANE_TIMERS_UNPINNED, "--interval-timers unpinned"};
    }
    return found;
}

std::string describe(const TimerMode& mode) {
    switch (mode.mode) {
        case TOLVANE_TIMERS_CPU_PINNED:
            return "interval timers: on, pinned to each CPU";
        case TOLVANE_TIMERS_UNPINNED:
            return "interval timers: on, not pinned to their CPUs: " + mode.reason +
                   "; a firing the kernel moves to another CPU charges nothing, and that CPU's "
                   "task waits for its next switch";
        // An unknown mode is described like "off", with whatever reason it carries.
        case TOLVANE_TIMERS_OFF:
        case TOLVANE_TIMERS_UNKNOWN:
            break;
    }
    return "interval timers: off: " + mode.reason +
           "; a task is charged only when it is switched out, so one alone on its CPU shows "
           "its cycles late, in lumps";
}

}  // namespace tolvane::load
