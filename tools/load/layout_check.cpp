// SPDX-License-Identifier: BSD-3-Clause
#include "layout_check.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "bpffs.h"

namespace tolvane::load {

namespace {

// "bpf-map", "bpf-prog", ... for a BPF object's descriptor (as bpftool tells
// them apart); the info call alone would fill a map's record for a program's.
std::string object_kind(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[64] = {};
    // readlink does not terminate its result, so the length it returns sets the end of the text.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return "unknown";
    std::string_view kind(target, static_cast<std::size_t>(n));
    // "anon_inode:bpf-map" becomes "bpf-map". A link without the prefix, such as a regular file's
    // path, is returned as it is and so matches neither kind the callers look for.
    if (kind.starts_with("anon_inode:")) kind.remove_prefix(std::strlen("anon_inode:"));
    return std::string(kind);
}

// The kernel keeps BPF_OBJ_NAME_LEN - 1 characters of an object's name.
bool same_name(const char* kernel_name, const char* name) {
    // Only the expected name is shortened, since the kernel's copy already is. A 20-character name
    // is compared by its first 15, so two names that differ only after that count as the same.
    return std::string_view(kernel_name) ==
           std::string_view(name).substr(
               0, std::min<std::size_t>(std::strlen(name), BPF_OBJ_NAME_LEN - 1));
}

std::string entries_text(__u32 least, __u32 most) {
    // Bounds of 1 and 1 give "1 entries", 8 and no upper limit give "at least 8 entries", and 1
    // and 64 give "1 to 64 entries".
    if (least == most) return std::to_string(least) + " entries";
    if (most == TOLVANE_ENTRIES_UNBOUNDED) return "at least " + std::to_string(least) + " entries";
    return std::to_string(least) + " to " + std::to_string(most) + " entries";
}

std::string shape_text(__u32 type, __u32 key_size, __u32 value_size, const std::string& entries) {
    return "type " + std::to_string(type) + ", key " + std::to_string(key_size) + " bytes, value " +
           std::to_string(value_size) + " bytes, " + entries;
}

// Opens a pin found in the pin directory (never through a link; the
// directory is root's and closed to others, so the entry cannot change
// between the look and the open). Fails with what the entry is instead.
Result<OwnedFd> open_pin(int dir_fd, const char* name, bool map) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(std::string("not readable: ") + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) return fail("a symlink, not a pin");
    // bpffs shows pinned maps and programs as regular files, so a subdirectory, for example, is
    // turned away here.
    if (!S_ISREG(st.st_mode)) return fail("not a pinned object");
    // A map is only inspected through this descriptor, so read access is enough. The flag concerns
    // maps; a program is opened with none.
    LIBBPF_OPTS(bpf_obj_get_opts, options, .file_flags = map ? __u32{BPF_F_RDONLY} : 0u);
    const int fd = ::bpf_obj_get_opts(path_in(dir_fd, name).c_str(), &options);
    if (fd < 0) return fail(std::string("not openable: ") + std::strerror(errno));
    return own_fd(fd);
}

}  // namespace

Result<__u32> sched_switch_btf_id() {
    // The parsed BTF is needed only for the lookup; the pointer frees it on every return, and only
    // the number leaves the function.
    const std::unique_ptr<btf, decltype(&btf__free)> vmlinux(btf__load_vmlinux_btf(), btf__free);
    if (vmlinux == nullptr) {
        return fail(std::string("cannot read the kernel's BTF: ") + std::strerror(errno));
    }
    // The kernel's BTF describes a tracepoint by a typedef named "btf_trace_" plus the
    // tracepoint's name, and a BTF tracing program records that typedef's id as its attach target.
    const __s32 id = btf__find_by_name_kind(vmlinux.get(), "btf_trace_" TOLVANE_PROG_TRACEPOINT,
                                            BTF_KIND_TYPEDEF);
    // A negative result is an error and id 0 is BTF's void type, so neither can name a tracepoint.
    if (id <= 0) return fail("the kernel's BTF has no tracepoint " TOLVANE_PROG_TRACEPOINT);
    return static_cast<__u32>(id);
}

// Goes from the coarsest difference to the finest, kind, shape, then name, so the message tells
// the most basic thing that is wrong. The id it returns is what check_program later looks for
// among a program's maps.
Result<__u32> check_map(const MapShape& shape, int fd, __u32 possible_cpus) {
    if (const std::string kind = object_kind(fd); kind != "bpf-map") {
        return fail("not a map (" + kind + ")");
    }
    bpf_map_info info{};
    __u32 length = sizeof(info);
    if (::bpf_obj_get_info_by_fd(fd, &info, &length) != 0) {
        return fail(std::string("a map without information: ") + std::strerror(errno));
    }
    // The marker is replaced by the real count before any comparison: with 8 possible CPUs, a map
    // with 4 entries is refused and one with 8 meets the minimum.
    const __u32 least =
        shape.min_entries == TOLVANE_ENTRIES_POSSIBLE_CPUS ? possible_cpus : shape.min_entries;
    // Type and sizes must match exactly, because readers interpret the bytes by them, while the
    // entry count may lie anywhere in the range. The upper limit is compared as a plain number,
    // even when it is the unbounded marker.
    if (info.type != shape.type || info.key_size != shape.key_size ||
        info.value_size != shape.value_size || info.max_entries < least ||
        info.max_entries > shape.max_entries) {
        return fail("a map of another shape (" +
                    shape_text(info.type, info.key_size, info.value_size,
                               std::to_string(info.max_entries) + " entries") +
                    "; needs " +
                    shape_text(shape.type, shape.key_size, shape.value_size,
                               entries_text(least, shape.max_entries)) +
                    ")");
    }
    if (!same_name(info.name, shape.name)) {
        return fail(std::string("a map named '") + info.name + "'");
    }
    return info.id;
}

Result<void> check_program(const ProgramShape& shape, int fd, const ProgramTarget& target) {
    if (const std::string kind = object_kind(fd); kind != "bpf-prog") {
        return fail("not a program (" + kind + ")");
    }
    std::array<__u32, 16> map_ids{};
    bpf_prog_info info{};
    // Going in, this is the room for ids; coming back, it is the program's own count, which may be
    // larger than the array.
    info.nr_map_ids = map_ids.size();
    info.map_ids = reinterpret_cast<__u64>(map_ids.data());
    // The kernel changes this to the number of bytes it filled in, which is how the attach id
    // check below knows whether an older kernel's record reaches that field.
    __u32 length = sizeof(info);
    if (::bpf_obj_get_info_by_fd(fd, &info, &length) != 0) {
        return fail(std::string("a program without information: ") + std::strerror(errno));
    }
    if (info.type != shape.type) {
        return fail("a program of type " + std::to_string(info.type) + ", not " + shape.type_name +
                    " (" + std::to_string(shape.type) + ")");
    }
    // A shape without a variant has a null other_name, which must be tested before same_name takes
    // its length.
    if (!same_name(info.name, shape.name) &&
        (shape.other_name == nullptr || !same_name(info.name, shape.other_name))) {
        return fail(std::string("a program named '") + info.name + "'");
    }
    // A kernel whose record ends before the field cannot say; it is checked
    // wherever it is filled in.
    const bool has_attach_id =
        length >= offsetof(bpf_prog_info, attach_btf_id) + sizeof(info.attach_btf_id);
    // Programs that are not on sched_switch skip this, since their attach id says nothing about
    // the tracepoint.
    if (shape.on_sched_switch && has_attach_id && info.attach_btf_id != target.attach_btf_id) {
        return fail("a program attached elsewhere than " TOLVANE_PROG_TRACEPOINT " (BTF id " +
                    std::to_string(info.attach_btf_id) + ")");
    }
    // Views only the ids that were really stored. A program with 18 maps has 16 of them here, and
    // because a pinned map could be among the other two, the flag below starts false and the
    // program is refused.
    const std::span<const __u32> used(map_ids.data(),
                                      std::min<std::size_t>(info.nr_map_ids, map_ids.size()));
    // Maps of its own that are not pinned are the program's business; the
    // pinned ones must all be among its maps.
    bool uses_pinned_maps = info.nr_map_ids <= map_ids.size();
    // The index pairs an id with its shape, so target.map_ids must be in kMapShapes' order with no
    // gaps; a missing id in the middle would check the later maps under the wrong names.
    for (std::size_t i = 0; i < target.map_ids.size() && i < kMapShapes.size(); ++i) {
        const bool needed =
            shape.maps.empty() || std::ranges::any_of(shape.maps, [&](const char* n) {
                return std::string_view(n) == kMapShapes[i].name;
            });
        // Extra maps in `used` do no harm; only a needed id that is absent clears the flag.
        if (needed && std::ranges::find(used, target.map_ids[i]) == used.end()) {
            uses_pinned_maps = false;
        }
    }
    if (!uses_pinned_maps) return fail("a program that does not use the pinned maps");
    return {};
}

// Works in stages: check the maps and collect their ids, count the program pins, settle the
// "nothing" and "partly pinned" cases, and only then check the programs against the ids.
Result<Pinned> inspect_pins(int pin_dir_fd, __u32 possible_cpus, __u32 attach_btf_id) {
    std::string missing;
    std::string problem;  // the first pin found wanting: "<pin> is <what>"
    std::size_t found = 0;
    // Counts an entry of any type, so a symlink in a pin's place is found here and refused later
    // by open_pin. Any failure to look at the entry lists it as missing.
    auto present = [&](const char* pin_name, const char* name) {
        struct stat st {};
        if (::fstatat(pin_dir_fd, pin_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            ++found;
            return true;
        }
        missing += missing.empty() ? "" : ", ";
        missing += name;
        return false;
    };
    // Later problems are dropped, so the message names the first pin that failed, in the order of
    // the shapes.
    auto note = [&](const char* pin_name, const Error& what) {
        if (problem.empty()) {
            problem = std::string(TOLVANE_PIN_DIR) + pin_name + " is " + what.display();
        }
    };

    // Filled in kMapShapes' order. A map that is absent or fails leaves a gap, but it also sets
    // `missing` or `problem`, and either one keeps the program checks below from using the
    // shortened list.
    std::vector<__u32> map_ids;
    for (const MapShape& shape : kMapShapes) {
        if (!present(shape.pin_name, shape.name)) continue;
        auto fd = open_pin(pin_dir_fd, shape.pin_name, true);
        if (!fd) {
            note(shape.pin_name, fd.error());
            continue;
        }
        auto id = check_map(shape, fd->get(), possible_cpus);
        if (id) {
            map_ids.push_back(*id);
        } else {
            note(shape.pin_name, id.error());
        }
    }
    // Called for its counting alone. It has to come before the test of `found`, or a directory
    // holding just a program pin would pass as empty.
    for (const ProgramShape& shape : kProgramShapes) present(shape.pin_name, shape.name);
    if (found == 0) return Pinned::nothing;
    // Reported ahead of a bad pin, since an incomplete set must be unloaded in any case; a problem
    // already noted with a map is added after a semicolon.
    if (!missing.empty()) {
        return fail(fmt::format("{} is partly pinned (missing: {}){}{}; run {} --unload first",
                                TOLVANE_PIN_DIR, missing, problem.empty() ? "" : "; ", problem,
                                tools::program_name()));
    }
    for (const ProgramShape& shape : kProgramShapes) {
        // Stops both when a map has failed, as the ids are then incomplete, and when an earlier
        // program has.
        if (!problem.empty()) break;
        auto program = open_pin(pin_dir_fd, shape.pin_name, false);
        if (!program) {
            note(shape.pin_name, program.error());
        } else if (auto checked =
                       check_program(shape, program->get(), ProgramTarget{attach_btf_id, map_ids});
                   !checked) {
            note(shape.pin_name, checked.error());
        }
    }
    if (!problem.empty()) {
        return fail(fmt::format("{}; run {} --unload first", problem, tools::program_name()));
    }
    // Reached only when each pin exists, has its expected shape, and both programs use the pinned
    // maps they need.
    return Pinned::everything;
}

}  // namespace tolvane::load
