// SPDX-License-Identifier: BSD-3-Clause
// tolvane-top: a live view of the energy each UID consumes on every processor
// package (and its DRAM). It divides each package's energy itself, by the
// UIDs' cycles on that package's CPUs (tools/monitor): the pinned per-UID map
// read read-only, per CPU, and the powercap counters and CPU topology from
// sysfs. It links the library's core and runs its own registry over the real
// kernel, through which it starts and stops tracking and reads the
// desynchronisation count; a failed start is reported in the library's own
// words. Beyond that it looks at /proc/locks for the process that holds the
// library's one-client lock.
//
// Two modes: tracking (the machine's one tracking client, for example the
// exporter service), or, while another process tracks, observing, in which
// no building library call is made: the map and the counters are only read.
// Samples go out as a table that refreshes in place, as plain text blocks,
// as one JSON object per line, and/or as a node_exporter textfile.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "client_lock.h"
#include "display.h"
#include "exit_codes.h"
#include "library.h"
#include "linux_kernel.h"
#include "options.h"
#include "prerequisites.h"
#include "process.h"
#include "render.h"
#include "sampler.h"
#include "terminal.h"
#include "textfile.h"
#include "tool_support.h"
#include "user_names.h"

namespace tolvane::top {
namespace {

// As in the shared object: constant-initialised and never destroyed, so the
// tracker, once built, lives as long as the process.
constinit LinuxKernel g_kernel;
constinit Registry g_registry(g_kernel);

// Another process tracks and this one cannot observe it: `why`.
int cannot_observe(const LockHolder& holder, const std::string& why) {
    return tools::report(
        Error::text(fmt::format("another process is tracking: {} holds libtolvane's lock on {}; {}",
                                describe_holder(holder), kPinDirectory, why)),
        kExitAnotherClient);
}

constexpr const char* kTextfileRefused =
    "the textfile is the tracking client's to write (tolvane-exporter.service), so --textfile "
    "is refused while observing";

struct Plan {
    Mode mode = Mode::tracking;
    std::optional<LockHolder> holder;  // observing: who tracks
};

// Stops the tracking this process started, on every way out of run().
class StopTracking {
  public:
    StopTracking(Library& library, bool started) : library_(&library), active_(started) {}
    StopTracking(const StopTracking&) = delete;
    StopTracking& operator=(const StopTracking&) = delete;
    ~StopTracking() {
        if (active_) library_->stop_tracking();
    }

  private:
    Library* library_;
    bool active_;
};

int run(const Options& options) {
    // A closed pipe on stdout must end the loop through the write error, so
    // that tracking is still stopped.
    ::signal(SIGPIPE, SIG_IGN);
    if (const int err = start_stop_signal_thread(); err != 0) {
        return tools::report(
            Error::text(fmt::format("cannot set up the stop signals: {}", std::strerror(err))),
            kExitFailure);
    }

    // Only one process per machine can track: the library's build takes an
    // exclusive lock on the pin directory and a second one fails. While
    // another process holds it, tolvane-top observes without building at all
    // (a library without that lock would take over that process's counters).
    Library library(g_registry, g_kernel);
    Plan plan;
    if (auto holder = client_lock_holder()) plan = {Mode::observing, std::move(holder)};
    if (plan.mode == Mode::observing && !options.textfile.empty()) {
        return cannot_observe(*plan.holder, kTextfileRefused);
    }
    if (const auto code = check_prerequisites(library, g_kernel, plan.mode == Mode::tracking)) {
        return *code;
    }

    // Tracking starts before the monitor opens its sources: the start's
    // failure names the library's own files, and the start empties the
    // per-UID map that the baseline then reads.
    if (plan.mode == Mode::tracking) {
        if (stop_requested()) return kExitOk;
        if (const auto started = library.start_tracking(); !started) {
            // Another process may have won the race to the lock: observe it.
            auto holder = client_lock_holder();
            if (!holder) {
                return tools::report(
                    Error::text("cannot start tracking: " + started.error().display()),
                    kExitStartFailed);
            }
            plan = {Mode::observing, std::move(holder)};
            if (!options.textfile.empty()) return cannot_observe(*plan.holder, kTextfileRefused);
        }
    }
    const bool tracking = plan.mode == Mode::tracking;
    const StopTracking stop_tracking(library, tracking);

    // While observing, whatever keeps tolvane-top from reading the sources
    // keeps it from observing.
    const auto sources_failure = [&](int exit_code, const std::string& why) {
        if (!tracking) return cannot_observe(*plan.holder, why);
        return tools::report(Error::text(why), exit_code);
    };
    auto zones = find_energy_zones(options.sysfs_root);
    if (!zones) return sources_failure(kExitFailure, zones.error().display());
    if (!has_package_zone(*zones)) {
        return sources_failure(kExitNoRapl,
                               "no RAPL package zone (intel-rapl:N named package-N or "
                               "package-N-die-D) under " +
                                   options.sysfs_root +
                                   "/class/powercap (load the powercap driver: "
                                   "modprobe intel_rapl_msr)");
    }
    auto sources = open_sources(std::move(*zones), monitor::DEFAULT_UID_MAP_PATH);
    if (!sources) return sources_failure(kExitFailure, sources.error().display());
    auto attributor = monitor::Attributor::create(monitor::energy_domains(sources->counters),
                                                  sources->topology.slot_places());
    if (!attributor) {
        return tools::report(attributor.error(), kExitFailure);
    }
    if (const auto unplaced = sources->topology.unplaced_error(attributor->domains())) {
        tools::warn("%s", unplaced->display().c_str());
    }

    UserNames users;
    Sampler sampler(users, std::move(*sources), std::move(*attributor),
                    tracking ? &library : nullptr,
                    static_cast<double>(options.retire_idle_seconds));
    Totals totals;
    totals.forget_after_seconds = options.forget_after_seconds;
    const bool terminal = !options.json && ::isatty(STDOUT_FILENO) == 1;
    // Keys are read only where nothing else is asked of the run: a terminal
    // on both ends, no count, no textfile, no JSON, output shown.
    const bool interactive = terminal && !options.quiet && !options.count &&
                             options.textfile.empty() && ::isatty(STDIN_FILENO) == 1;
    std::optional<TerminalSession> session;
    if (interactive) {
        auto opened = TerminalSession::open(STDIN_FILENO, STDOUT_FILENO);
        if (!opened) return tools::report(opened.error(), kExitFailure);
        session.emplace(std::move(*opened));
    }
    Display display(interactive, options.cgroup_view);
    int code = kExitOk;
    bool redrawn = false;                            // the table was drawn in place on the terminal
    std::optional<LockHolder> client = plan.holder;  // observing: the latest holder found
    double interval = options.interval_seconds;
    bool quit = false;

    // False when the output failed and the run must end.
    // A failure is reported once the terminal is given back, so that the
    // alternate screen does not take the message away with it.
    std::optional<Error> failure;
    const auto show = [&](const std::string& text) {
        if (write_all(STDOUT_FILENO, text)) return true;
        if (errno != EPIPE) failure = tools::os_failure_text("cannot write the output", errno);
        quit = true;
        return false;
    };

    sampler.baseline();
    double deadline = monotonic_seconds();
    for (std::uint64_t n = 0; !options.count || n < *options.count; ++n) {
        deadline += interval;
        if (session) {
            quit = wait_with_keys(*session, display, deadline, interval, show) != Waited::deadline;
        } else {
            sleep_until(deadline);
        }
        if (stop_requested() || quit) break;
        // A late wake-up (suspend, a slow reading) skips the deadlines it
        // missed instead of sampling in a burst.
        if (const double now = monotonic_seconds(); now > deadline + interval) {
            deadline = now;
        }
        Sample sample = sampler.take();
        sample.mode = plan.mode;
        // The tracking client may have gone (or been replaced) meanwhile.
        if (!tracking) {
            client = client_lock_holder(kPinDirectory, client ? client->pid : 0);
            sample.tracking_client = client;
        }
        totals.add(sample);

        if (!options.quiet) {
            std::string text;
            if (options.json) {
                text = format_json(sample);
            } else if (terminal) {
                display.update(std::move(sample));
                text = display.text();
            } else {
                text = (n > 0 ? "\n" : "") + format_table(sample, options.cgroup_view);
            }
            if (!show(text)) break;
            redrawn = terminal;
        }
        if (!options.textfile.empty()) {
            if (const auto written = write_file_atomically(
                    options.textfile, format_textfile(totals, users),
                    options.fsync ? Durability::fsync : Durability::rename_only);
                !written) {
                code = tools::report(written.error(), kExitTextfile);
                break;
            }
        }
    }
    // The shell's prompt goes below the table, not after its last line; the
    // interactive screen goes away with the alternate screen instead.
    if (redrawn && !session) (void)write_all(STDOUT_FILENO, "\n");
    session.reset();
    if (failure) return tools::report(*failure, kExitFailure);
    return code;
}

}  // namespace
}  // namespace tolvane::top

int main(int argc, char** argv) {
    using namespace tolvane::top;
    tolvane::tools::set_program_name(kProgramName);
    open_missing_standard_descriptors();
    const auto parsed = parse_options(argc, argv);
    if (!parsed) return tolvane::tools::report_usage(parsed.error());
    if (parsed->done) return kExitOk;
    return run(parsed->options);
}
