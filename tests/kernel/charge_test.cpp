// SPDX-License-Identifier: BSD-3-Clause
// The charging functions the accounting program shares with the benchmarks,
// run on the real kernel one call at a time, each against a per-CPU hash
// set up from user space: the entry a concurrent insert on another CPU made
// (the insert then fails with EEXIST, which kernels before 6.4 hand back as
// an int), a map with room, a full map with and without its full-map entry.
// Both key widths: 4-byte UIDs and 8-byte cgroup ids.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "charge_cases.skel.h"
#include "sandbox.h"
#include "tolvane_layout.h"

namespace tolvane::test {
namespace {

// The program's `call`: which function a run calls.
enum Call : std::uint32_t {
    CALL_CHARGE_UID = 0,
    CALL_UID_ADD_OR_INSERT = 1,
    CALL_CHARGE_CGROUP = 2,
    CALL_CGROUP_ADD_OR_INSERT = 3,
};

// charge_result, and add_or_insert's bool.
constexpr int CHARGED_OWN = 0, CHARGED_FULL = 1, CHARGE_LOST = 2;
constexpr int INSERTED = 1, NO_ROOM = 0;

constexpr std::uint32_t CAPACITY = 4;
constexpr std::uint64_t CYCLES = 12'345;
constexpr std::uint64_t PRESENT_PER_CPU = 1'000;

struct KeyKind {
    const char* name;
    Call charge;
    Call add_or_insert;
    std::size_t key_size;
    std::uint64_t key;       // the key charged
    std::uint64_t full_key;  // the full-map entry's
    std::uint64_t first_filler;
};

const KeyKind UID_KEYS{
    "uid", CALL_CHARGE_UID, CALL_UID_ADD_OR_INSERT, 4, 3'490'001, TOLVANE_FULL_MAP_UID, 3'490'100};
// Above 32 bits, so that a key cut to 4 bytes would show.
const KeyKind CGROUP_KEYS{"cgroup",         CALL_CHARGE_CGROUP,      CALL_CGROUP_ADD_OR_INSERT, 8,
                          0x1'0000'0007ull, TOLVANE_FULL_MAP_CGROUP, 0x2'0000'0001ull};

void PrintTo(const KeyKind& kind, std::ostream* out) {
    *out << kind.name;
}

struct Case {
    const char* what;
    bool add_or_insert;  // else the whole charge
    bool key_present;    // the key's entry is there before the call
    bool map_full;       // every slot taken (by the full-map entry too, where it is there)
    bool full_entry;     // the full-map entry is there before the call
    int result;
    // The key's total after the call (nullopt: no entry), and the full-map
    // entry's.
    std::optional<std::uint64_t> key_total;
    std::optional<std::uint64_t> full_total;
};

class ChargeCases : public ::testing::TestWithParam<KeyKind> {
  protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SANDBOX();
        cpus_ = static_cast<std::uint64_t>(::libbpf_num_possible_cpus());
        skel_ = charge_cases_bpf__open();
        ASSERT_NE(skel_, nullptr);
        ASSERT_EQ(::bpf_map__set_max_entries(skel_->maps.uid_map, CAPACITY), 0);
        ASSERT_EQ(::bpf_map__set_max_entries(skel_->maps.cgroup_map, CAPACITY), 0);
        ASSERT_EQ(charge_cases_bpf__load(skel_), 0) << std::strerror(errno);
    }
    void TearDown() override { charge_cases_bpf__destroy(skel_); }

    int map_fd() const {
        return ::bpf_map__fd(GetParam().key_size == 4 ? skel_->maps.uid_map
                                                      : skel_->maps.cgroup_map);
    }
    std::vector<std::uint8_t> key_bytes(std::uint64_t key) const {
        std::vector<std::uint8_t> bytes(GetParam().key_size);
        std::memcpy(bytes.data(), &key, bytes.size());  // little-endian targets
        return bytes;
    }
    void put(std::uint64_t key, std::uint64_t per_cpu) {
        const std::vector<std::uint64_t> values(cpus_, per_cpu);
        ASSERT_EQ(
            ::bpf_map_update_elem(map_fd(), key_bytes(key).data(), values.data(), BPF_NOEXIST), 0)
            << "key " << key << ": " << std::strerror(errno);
    }
    std::optional<std::uint64_t> total(std::uint64_t key) const {
        std::vector<std::uint64_t> values(cpus_);
        if (::bpf_map_lookup_elem(map_fd(), key_bytes(key).data(), values.data()) != 0) {
            return std::nullopt;
        }
        std::uint64_t sum = 0;
        for (const std::uint64_t v : values) sum += v;
        return sum;
    }
    int run(Call call, std::uint64_t key) {
        skel_->bss->call = call;
        skel_->bss->key = key;
        skel_->bss->cycles = CYCLES;
        LIBBPF_OPTS(bpf_test_run_opts, opts);
        const int rc = ::bpf_prog_test_run_opts(::bpf_program__fd(skel_->progs.run_charge), &opts);
        EXPECT_EQ(rc, 0) << std::strerror(errno);
        return static_cast<int>(opts.retval);
    }

    std::uint64_t cpus_ = 0;
    charge_cases_bpf* skel_ = nullptr;
};

TEST_P(ChargeCases, ChargeWhereTheMapSaysAndNowhereElse) {
    const KeyKind& kind = GetParam();
    const std::uint64_t present = PRESENT_PER_CPU * cpus_;
    const Case cases[] = {
        {"an entry another CPU made between the lookup and the insert", true, true, false, true,
         INSERTED, present + CYCLES, 0},
        {"a new key with room", true, false, false, true, INSERTED, CYCLES, 0},
        {"a new key on a full map", true, false, true, true, NO_ROOM, std::nullopt, 0},
        {"a key with its entry", false, true, false, true, CHARGED_OWN, present + CYCLES, 0},
        {"a first key: the full-map entry is made first", false, false, false, false, CHARGED_OWN,
         CYCLES, 0},
        {"a new key on a full map: to the full-map entry", false, false, true, true, CHARGED_FULL,
         std::nullopt, CYCLES},
        {"a new key on a map filled without the full-map entry: lost", false, false, true, false,
         CHARGE_LOST, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind.name) + ": " + c.what);
        // Empty the map.
        std::vector<std::uint8_t> next(kind.key_size);
        while (::bpf_map_get_next_key(map_fd(), nullptr, next.data()) == 0) {
            ASSERT_EQ(::bpf_map_delete_elem(map_fd(), next.data()), 0);
        }
        std::uint32_t used = 0;
        if (c.full_entry) {
            ASSERT_NO_FATAL_FAILURE(put(kind.full_key, 0));
            ++used;
        }
        if (c.key_present) {
            ASSERT_NO_FATAL_FAILURE(put(kind.key, PRESENT_PER_CPU));
            ++used;
        }
        for (std::uint64_t filler = kind.first_filler; c.map_full && used < CAPACITY; ++filler) {
            ASSERT_NO_FATAL_FAILURE(put(filler, 0));
            ++used;
        }

        EXPECT_EQ(run(c.add_or_insert ? kind.add_or_insert : kind.charge, kind.key), c.result);
        EXPECT_EQ(total(kind.key), c.key_total);
        EXPECT_EQ(total(kind.full_key), c.full_total);
    }
}

INSTANTIATE_TEST_SUITE_P(BothKeyWidths, ChargeCases, ::testing::Values(UID_KEYS, CGROUP_KEYS),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tolvane::test
