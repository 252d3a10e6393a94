// SPDX-License-Identifier: BSD-3-Clause
#include "uid_map_reader.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <type_traits>

#include "linux_kernel.h"

namespace tolvane::monitor {
namespace {

// Opens a pinned cycle map in three steps: the library opens the pin, /proc confirms that the
// descriptor is a map, and the library's reader takes the descriptor over. A failure at any step
// ends the open and is returned with the path in front.
static_assert(std::is_trivially_destructible_v<LinuxKernel>);
// Constant initialization and a trivial destructor keep it usable from other static objects'
// constructors and destructors.
constinit LinuxKernel g_kernel;

Error at(const std::string& path, const Error& error) {
    return Error::text(fmt::format("{}: {}", path, error.display()));
}

// What the descriptor is: the kernel names BPF map files "anon_inode:bpf-map",
// programs "anon_inode:bpf-prog", links "anon_inode:bpf_link".
Result<void> require_map_file(int fd) {
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    char target[64] = {};
    // readlink adds no terminator, so n bounds the text; a target cut at 63 bytes still cannot
    // equal the 18-byte map name.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) return fail_os(errno);
    if (std::string_view(target, static_cast<std::size_t>(n)) != "anon_inode:bpf-map") {
        return fail(fmt::format("not a BPF map ({})",
                                std::string_view(target, static_cast<std::size_t>(n))));
    }
    return {};
}

}  // namespace

template <typename Key>
Result<CycleMapReader<Key>> CycleMapReader<Key>::open(const std::string& path, MapAccess access) {
    auto fd = tolvane::open_map_pin(g_kernel, path.c_str(), access);
    if (!fd) return std::unexpected(at(path, fd.error()));
    if (auto is_map = require_map_file(fd->get()); !is_map) {
        return std::unexpected(at(path, is_map.error()));
    }
    // The descriptor is moved from here on; fd no longer owns it.
    auto reader = tolvane::CycleMapReader<Key>::over(g_kernel, std::move(*fd));
    if (!reader) return std::unexpected(at(path, reader.error()));
    return CycleMapReader(std::move(*reader));
}

// open() is defined only here, so another key type would need its own instantiation to link.
template class CycleMapReader<std::uint32_t>;
template class CycleMapReader<std::uint64_t>;

}  // namespace tolvane::monitor
