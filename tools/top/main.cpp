// tolvane-top: a live view of the package energy each UID consumes, built on
// the public C interface of libtolvane (tolvane.h, libtolvane.so). Its one
// other kernel contact is a read-only look, through libbpf, at whether some
// process already has the accounting program attached.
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

#include "options.h"
#include "prerequisites.h"
#include "process.h"
#include "render.h"
#include "report.h"
#include "sampler.h"
#include "textfile.h"
#include "tolvane.h"
#include "user_names.h"

namespace tolvane::top {
namespace {

int run(const Options& options) {
    // A closed pipe on stdout must end the loop through the write error, so
    // that tracking is still stopped.
    ::signal(SIGPIPE, SIG_IGN);
    if (const int err = start_stop_signal_thread(); err != 0) {
        return fail(kExitFailure, "cannot set up the stop signals: %s", std::strerror(err));
    }

    if (const int code = check_prerequisites(); code != kExitOk) return code;

    const bool was_tracking = kiln_is_tracking();
    // Building the library's tracker already takes over the program's counter
    // map, so the check comes before any call that builds one.
    if (!was_tracking && !options.force && program_attached_elsewhere()) {
        return fail(kExitAttachedElsewhere,
                    "another process has the accounting program attached (a tracking "
                    "client of libtolvane is running); starting here would take its "
                    "counters (--force to start anyway)");
    }
    if (stop_requested()) return kExitOk;
    if (!was_tracking && !kiln_start_tracking()) {
        return fail(kExitStartFailed,
                    "cannot start tracking (libtolvane could not open the pinned maps, a "
                    "cycle counter per CPU or the RAPL counter, or attach the program; run "
                    "as root)");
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
