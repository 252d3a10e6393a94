#include "sampler.h"

#include <time.h>

#include <algorithm>

#include "tolvane.h"

namespace tolvane::top {

namespace {

constexpr std::uint64_t kPairWords = TOLVANE_PAIR_BUFFER_WORDS;

}  // namespace

double monotonic_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double realtime_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::map<std::uint32_t, std::uint64_t> decode_pairs(std::span<const std::uint64_t> buffer,
                                                    std::uint64_t words) {
    std::map<std::uint32_t, std::uint64_t> pairs;
    for (std::uint64_t i = 0; i + 1 < words && i + 1 < buffer.size(); i += 2) {
        pairs[static_cast<std::uint32_t>(buffer[i])] += buffer[i + 1];
    }
    return pairs;
}

Sampler::Sampler(UserNames& users) : users_(users), buffer_(kPairWords) {}

void Sampler::baseline() {
    kiln_read_uid_power_delta(buffer_.data(), kPairWords);
    last_package_ = read_package();
    last_time_ = monotonic_seconds();
    last_package_time_ = last_time_;
}

Sample Sampler::take() {
    Sample sample;
    const std::uint64_t words = kiln_read_uid_power_delta(buffer_.data(), kPairWords);
    const std::optional<std::uint64_t> package = read_package();
    const double now = monotonic_seconds();
    sample.time_unix_seconds = realtime_seconds();
    // Never 0, so every rate below is finite (JSON has no inf).
    sample.interval_seconds = std::max(now - last_time_, 1e-9);
    last_time_ = now;

    const std::map<std::uint32_t, std::uint64_t> energy = decode_pairs(buffer_, words);
    std::uint64_t attributed = 0;
    for (const auto& [uid, uj] : energy) attributed += uj;

    // The package counter counts up and wraps at a range this tool does not
    // see; a reading below the previous one (a wrap, or a reset) leaves the
    // interval's package energy to the library's wrap-aware attribution.
    if (package && last_package_ && *package >= *last_package_) {
        sample.package_energy_uj = *package - *last_package_;
    } else if (package && last_package_) {
        sample.package_energy_uj = attributed;
    }
    // A failed reading keeps the last good one as the baseline, so no
    // energy is lost from the package total; the next rate is taken over
    // the whole span since that reading.
    if (package) {
        if (last_package_) sample.package_seconds = std::max(now - last_package_time_, 1e-9);
        last_package_ = package;
        last_package_time_ = now;
    }

    const std::uint64_t cycle_words = kiln_read_uid_cpu_cycles(buffer_.data(), kPairWords);
    const std::map<std::uint32_t, std::uint64_t> cycles = decode_pairs(buffer_, cycle_words);
    const std::uint64_t desync = kiln_read_desync_count();
    if (desync != UINT64_MAX) sample.desync_total = desync;

    // Two readings of the counter a moment apart can differ slightly;
    // the shares are of whichever is larger, so they never sum above 1.
    const std::uint64_t denominator = std::max(sample.package_energy_uj.value_or(0), attributed);
    const double seconds = sample.interval_seconds;
    for (const auto& [uid, uj] : energy) {
        UidRow row;
        row.uid = uid;
        row.user = users_.name(uid);
        row.energy_uj = uj;
        row.watts = static_cast<double>(uj) / 1e6 / seconds;
        row.share =
            denominator > 0 ? static_cast<double>(uj) / static_cast<double>(denominator) : 0.0;
        const auto c = cycles.find(uid);
        row.cycles = c != cycles.end() ? c->second : 0;
        sample.uids.push_back(std::move(row));
    }
    std::sort(sample.uids.begin(), sample.uids.end(), [](const UidRow& a, const UidRow& b) {
        return a.energy_uj != b.energy_uj ? a.energy_uj > b.energy_uj : a.uid < b.uid;
    });
    return sample;
}

std::optional<std::uint64_t> Sampler::read_package() {
    const std::int64_t value = kiln_read_package_power();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

}  // namespace tolvane::top
