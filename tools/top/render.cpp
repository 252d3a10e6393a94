#include "render.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "text.h"

namespace tolvane::top {

std::string format_json(const Sample& s) {
    std::string out = "{\"time_unix_seconds\":" + number(s.time_unix_seconds);
    out += ",\"interval_seconds\":" + number(s.interval_seconds);
    if (s.package_energy_uj) {
        out += ",\"package_energy_joules\":" + joules(*s.package_energy_uj);
        out += ",\"package_watts\":" +
               number(static_cast<double>(*s.package_energy_uj) / 1e6 / s.package_seconds);
    } else {
        out += ",\"package_energy_joules\":null,\"package_watts\":null";
    }
    out += ",\"desync_total\":";
    out += s.desync_total ? std::to_string(*s.desync_total) : "null";
    out += ",\"uids\":[";
    for (std::size_t i = 0; i < s.uids.size(); ++i) {
        const UidRow& r = s.uids[i];
        if (i > 0) out += ',';
        out += "{\"uid\":" + std::to_string(r.uid);
        out += ",\"user\":" + json_string(r.user);
        out += ",\"energy_joules\":" + joules(r.energy_uj);
        out += ",\"watts\":" + number(r.watts);
        out += ",\"share\":" + number(r.share);
        out += ",\"cycles\":" + std::to_string(r.cycles) + "}";
    }
    out += "]}\n";
    return out;
}

namespace {

constexpr std::size_t kUserColumns = 16;

// The user name in exactly kUserColumns display columns.
std::string user_column(const std::string& user) {
    Fitted fitted = fit_to_width(user, kUserColumns);
    fitted.text.append(kUserColumns - fitted.width, ' ');
    return fitted.text;
}

}  // namespace

std::string format_table(const Sample& s, TableSpace space) {
    std::vector<std::string> lines;
    char line[256];
    const std::string package =
        s.package_energy_uj
            ? number(static_cast<double>(*s.package_energy_uj) / 1e6 / s.package_seconds) + " W"
            : std::string("unknown");
    const std::string desync = s.desync_total ? std::to_string(*s.desync_total) : "unknown";
    std::snprintf(line, sizeof line, "tolvane-top  interval %.3f s  package %s  desync %s",
                  s.interval_seconds, package.c_str(), desync.c_str());
    lines.emplace_back(line);
    std::snprintf(line, sizeof line, "%10s %-16s %12s %7s %20s", "UID", "USER", "WATTS", "SHARE",
                  "CYCLES");
    lines.emplace_back(line);
    const std::size_t rows = s.uids.size();
    // What fits: everything, or the first lines and one that counts the rest.
    std::size_t shown = rows;
    if (rows > 0 && space.lines != 0 && lines.size() + rows > space.lines) {
        shown = space.lines >= 3 ? space.lines - 3 : 0;
        lines.resize(std::min<std::size_t>(lines.size(), space.lines - 1));
    }
    for (std::size_t i = 0; i < shown; ++i) {
        const UidRow& r = s.uids[i];
        std::snprintf(line, sizeof line, "%10" PRIu32 " %s %12.3f %6.1f%% %20" PRIu64, r.uid,
                      user_column(r.user).c_str(), r.watts, r.share * 100.0, r.cycles);
        lines.emplace_back(line);
    }
    if (shown < rows) {
        std::snprintf(line, sizeof line, "(%zu of %zu UID rows hidden: terminal too short)",
                      rows - shown, rows);
        lines.emplace_back(line);
    }
    if (rows == 0) lines.emplace_back("(no UID consumed energy in this interval)");
    if (space.lines != 0 && lines.size() > space.lines) lines.resize(space.lines);

    std::string out;
    for (const std::string& l : lines) {
        out += space.columns != 0 ? fit_to_width(l, space.columns).text : l;
        out += '\n';
    }
    return out;
}

TableSpace terminal_space() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return {};
    // The last row stays empty: a line feed there would scroll the header away.
    return {.lines = std::max<std::size_t>(ws.ws_row - 1U, 1U), .columns = ws.ws_col};
}

}  // namespace tolvane::top
