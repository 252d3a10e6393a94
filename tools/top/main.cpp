// tolvane-top: a live view of the package energy each UID consumes, built on
// the public C interface of libtolvane (tolvane.h, libtolvane.so). Beyond it
// tolvane-top only looks: at /proc/locks for the process that holds the
// library's one-client lock, and, when the start fails, at what the build
// needs (the pins, the cycle counter of CPU 0, the RAPL files) to say why.
//
// Every interval it asks the library for each UID's share of the package
// energy since the previous sample and for the UIDs' cycle totals, and shows
// them as a table that refreshes in place, as plain text blocks, as one JSON
// object per line, and/or as a node_exporter textfile.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "client_lock.h"
#include "options.h"
#include "prerequisites.h"
#include "process.h"
#include "render.h"
#include "report.h"
#include "sampler.h"
#include "start_failure.h"
#include "textfile.h"
#include "tolvane.h"
#include "user_names.h"

namespace tolvane::top {
namespace {

int another_client(const LockHolder& holder) {
    const std::string who = holder.pid == 0 ? std::string("a process in another PID namespace")
                            : holder.name.empty()
                                ? "pid " + std::to_string(holder.pid)
                                : "pid " + std::to_string(holder.pid) + " (" + holder.name + ")";
    return fail(kExitAnotherClient,
                "another process is tracking: %s holds libtolvane's lock on %s, and only one "
                "process per machine can track",
                who.c_str(), kPinDirectory);
}

int run(const Options& options) {
    // A closed pipe on stdout must end the loop through the write error, so
    // that tracking is still stopped.
    ::signal(SIGPIPE, SIG_IGN);
    if (const int err = start_stop_signal_thread(); err != 0) {
        return fail(kExitFailure, "cannot set up the stop signals: %s", std::strerror(err));
    }

    if (const int code = check_prerequisites(); code != kExitOk) return code;

    const bool was_tracking = kiln_is_tracking();
    if (!was_tracking) {
        // Only one process per machine can track: the library's build takes
        // an exclusive lock on the pin directory and a second one fails. The
        // look before the build keeps tolvane-top from building at all while
        // another process tracks (a library without that lock would take over
        // that process's counters); the look after a failed start names the
        // process that won a race with this one.
        if (const auto holder = client_lock_holder()) return another_client(*holder);
        if (stop_requested()) return kExitOk;
        if (!kiln_start_tracking()) {
            if (const auto holder = client_lock_holder()) return another_client(*holder);
            return fail(kExitStartFailed, "cannot start tracking: %s",
                        start_failure_cause(library_start_paths(), probe_cycle_counter()).c_str());
        }
    }

    UserNames users;
    Sampler sampler(users);
    Totals totals;
    const bool terminal = !options.json && ::isatty(STDOUT_FILENO) == 1;
    int code = kExitOk;

    sampler.baseline();
    double deadline = monotonic_seconds();
    for (std::uint64_t n = 0; !options.count || n < *options.count; ++n) {
        deadline += options.interval_seconds;
        sleep_until(deadline);
        if (stop_requested()) break;
        // A late wake-up (suspend, a slow reading) skips the deadlines it
        // missed instead of sampling in a burst.
        if (const double now = monotonic_seconds(); now > deadline + options.interval_seconds) {
            deadline = now;
        }
        const Sample sample = sampler.take();

        for (const UidRow& r : sample.uids) totals.uid_energy_uj[r.uid] += r.energy_uj;
        totals.package_energy_uj += sample.package_energy_uj.value_or(0);
        if (sample.desync_total) totals.desync = *sample.desync_total;

        if (!options.quiet) {
            std::string text;
            if (options.json) {
                text = format_json(sample);
            } else if (terminal) {
                text = "\x1b[H\x1b[2J" + format_table(sample, terminal_space());
            } else {
                text = (n > 0 ? "\n" : "") + format_table(sample, {});
            }
            if (!write_all(STDOUT_FILENO, text)) {
                code = errno == EPIPE ? kExitOk
                                      : fail(kExitFailure, "cannot write the output: %s",
                                             std::strerror(errno));
                break;
            }
        }
        if (!options.textfile.empty()) {
            std::string error;
            if (!write_file_atomically(options.textfile, format_textfile(totals, users), error)) {
                code = fail(kExitTextfile, "%s", error.c_str());
                break;
            }
        }
    }

    if (!was_tracking) kiln_stop_tracking();
    return code;
}

}  // namespace
}  // namespace tolvane::top

int main(int argc, char** argv) {
    using namespace tolvane::top;
    open_missing_standard_descriptors();
    Options options;
    if (const int code = parse_options(argc, argv, options); code >= 0) return code;
    return run(options);
}
