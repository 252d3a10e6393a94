#include "render.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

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

std::string format_table(const Sample& s, std::size_t max_rows) {
    std::string out;
    char line[256];
    const std::string package =
        s.package_energy_uj
            ? number(static_cast<double>(*s.package_energy_uj) / 1e6 / s.package_seconds) + " W"
            : std::string("unknown");
    const std::string desync = s.desync_total ? std::to_string(*s.desync_total) : "unknown";
    std::snprintf(line, sizeof line, "tolvane-top  interval %.3f s  package %s  desync %s\n",
                  s.interval_seconds, package.c_str(), desync.c_str());
    out += line;
    std::snprintf(line, sizeof line, "%10s %-16s %12s %7s %20s\n", "UID", "USER", "WATTS", "SHARE",
                  "CYCLES");
    out += line;
    std::size_t shown = 0;
    for (const UidRow& r : s.uids) {
        if (max_rows != 0 && shown == max_rows) {
            std::snprintf(line, sizeof line, "... %zu more\n", s.uids.size() - shown);
            out += line;
            break;
        }
        std::string user = valid_utf8(r.user);
        for (char& ch : user) {
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
        }
        std::snprintf(line, sizeof line, "%10" PRIu32 " %-16.16s %12.3f %6.1f%% %20" PRIu64 "\n",
                      r.uid, user.c_str(), r.watts, r.share * 100.0, r.cycles);
        out += line;
        ++shown;
    }
    if (s.uids.empty()) out += "(no UID consumed energy in this interval)\n";
    return out;
}

std::size_t terminal_rows() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 4) {
        return static_cast<std::size_t>(ws.ws_row) - 4;
    }
    return 0;
}

}  // namespace tolvane::top
