// Sampling: what tolvane-top reads from libtolvane between two samples.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "user_names.h"

namespace tolvane::top {

struct UidRow {
    std::uint32_t uid = 0;
    std::string user;
    std::uint64_t energy_uj = 0;
    double watts = 0;
    double share = 0;
    std::uint64_t cycles = 0;
};

struct Sample {
    double time_unix_seconds = 0;
    double interval_seconds = 0;
    std::optional<std::uint64_t> package_energy_uj;
    // What package_energy_uj spans: since the last sample whose package
    // reading succeeded (longer than interval_seconds after a failed one).
    double package_seconds = 0;
    std::optional<std::uint64_t> desync_total;
    std::vector<UidRow> uids;
};

double monotonic_seconds();
double realtime_seconds();

// The (UID, value) pairs of the first `words` words of a pair buffer, as the
// library wrote them; a UID that appears twice gets the sum. A `words` beyond
// the buffer or an odd last word is ignored.
std::map<std::uint32_t, std::uint64_t> decode_pairs(std::span<const std::uint64_t> buffer,
                                                    std::uint64_t words);

// Reads the library between two samples: the power delta and the package
// counter right after it, so that both cover the same interval.
class Sampler {
  public:
    explicit Sampler(UserNames& users);

    // The library's first power-delta call only records its baseline.
    void baseline();
    Sample take();

  private:
    static std::optional<std::uint64_t> read_package();

    UserNames& users_;
    std::vector<std::uint64_t> buffer_;
    std::optional<std::uint64_t> last_package_;
    double last_time_ = 0;
    double last_package_time_ = 0;
};

}  // namespace tolvane::top
