// SPDX-License-Identifier: BSD-3-Clause
// The built shared object as a caller gets it: its dynamic symbol table holds
// the ten kiln_ functions and nothing else, and loaded with dlopen on a machine
// without RAPL every export answers its failure value and leaves nothing open.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvane.h"

#ifndef TOLVANE_SO_PATH
#error "TOLVANE_SO_PATH must name the built libtolvane.so"
#endif

namespace {

// The numbers callers size their buffers by, as the header gives them.
static_assert(TOLVANE_MAX_TRACKED_UIDS == 1024);
// Two 64-bit words for each of the 1024 UIDs: 2 * 1024 = 2048. The last test passes 2047, one word
// short, and expects 0 back.
static_assert(TOLVANE_PAIR_BUFFER_WORDS == 2048);

using ::testing::UnorderedElementsAreArray;

// Compared without regard to order, but as a multiset: a missing name, an extra one or one that
// the symbol table defines twice fails the test.
const std::vector<std::string> EXPORTS = {
    "kiln_is_tracking",
    "kiln_is_bpf_program_present",
    "kiln_is_rapl_available",
    "kiln_start_tracking",
    "kiln_stop_tracking",
    "kiln_read_desync_count",
    "kiln_read_last_recorded_cycle",
    "kiln_read_package_power",
    "kiln_read_uid_cpu_cycles",
    "kiln_read_uid_power_delta",
};

// A file that cannot be opened gives an empty vector rather than an error, so the caller has to
// check for that before parsing.
std::vector<char> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the bytes out instead of casting a pointer into the image, because a file offset need not
// be aligned for T. T must be trivially copyable. An image of 63 bytes throws for the 64-byte ELF
// header at offset 0, and the exception fails the running test.
template <typename T>
T at(const std::vector<char>& image, std::size_t offset) {
    T value;
    if (offset + sizeof value > image.size()) throw std::out_of_range("ELF read beyond the file");
    std::memcpy(&value, image.data() + offset, sizeof value);
    return value;
}

// Names of the symbols the object defines in .dynsym, as the dynamic linker
// would resolve them for another object.
std::vector<std::string> defined_dynamic_symbols(const std::vector<char>& image) {
    const auto header = at<Elf64_Ehdr>(image, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        throw std::runtime_error("not a 64-bit ELF file");
    }
    // All section headers are loaded before any is examined: the symbol table names its string
    // table by section index (sh_link), which may point to a later section.
    std::vector<Elf64_Shdr> sections;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        sections.push_back(
            at<Elf64_Shdr>(image, header.e_shoff + std::size_t{i} * header.e_shentsize));
    }
    std::vector<std::string> names;
    for (const auto& section : sections) {
        if (section.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr& strings = sections.at(section.sh_link);
        // Steps through whole 24-byte entries: a section of 72 bytes is read at offsets 0, 24 and
        // 48. The reserved entry at index 0 is undefined, so the filter below drops it along with
        // the imports.
        for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= section.sh_size;
             off += sizeof(Elf64_Sym)) {
            const auto sym = at<Elf64_Sym>(image, section.sh_offset + off);
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            // SHN_ABS: the version script's node name (LIBTOLVANE_0), not a symbol of code.
            if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS ||
                (bind != STB_GLOBAL && bind != STB_WEAK)) {
                continue;
            }
            // Hidden and internal symbols cannot be bound from another object; protected ones can,
            // so they count as exports.
            if (ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT &&
                ELF64_ST_VISIBILITY(sym.st_other) != STV_PROTECTED) {
                continue;
            }
            // st_name is an offset into the linked string table, not into the file. The name ends
            // at its NUL byte.
            const std::size_t name = strings.sh_offset + sym.st_name;
            if (name >= image.size()) throw std::out_of_range("symbol name beyond the file");
            names.emplace_back(image.data() + name);
        }
    }
    return names;
}

// Each entry pairs the descriptor number with its target, so a number closed and reused for
// something else still shows up as a difference. The descriptor of the listing itself is left out,
// since it is closed before the return.
std::set<std::string> open_fds() {
    std::set<std::string> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const std::string own = std::to_string(::dirfd(dir));
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == own) continue;
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + name;
        // readlink adds no terminating NUL, hence the explicit length when the string is built.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        fds.insert(name + " -> " +
                   (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
    }
    ::closedir(dir);
    return fds;
}

TEST(Artifact, DefinesExactlyTheTenExportedFunctions) {
    const auto image = read_file(TOLVANE_SO_PATH);
    ASSERT_FALSE(image.empty()) << TOLVANE_SO_PATH;
    EXPECT_THAT(defined_dynamic_symbols(image), UnorderedElementsAreArray(EXPORTS));

    // RTLD_NOW resolves undefined functions during the load, so a missing dependency fails here
    // and not at a later call.
    void* handle = ::dlopen(TOLVANE_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    for (const auto& name : EXPORTS) {
        void* fn = ::dlsym(handle, name.c_str());
        ASSERT_NE(fn, nullptr) << name;
        Dl_info info{};
        ASSERT_NE(::dladdr(fn, &info), 0);
        // dladdr maps the address back to a symbol, which shows that the export's name and its
        // address belong together.
        EXPECT_STREQ(info.dli_sname, name.c_str()) << "resolved from " << info.dli_fname;
    }
    // The C++ API behind the exports stays inside.
    EXPECT_EQ(::dlsym(handle, "_ZN7tolvane16process_registryEv"), nullptr);
    ::dlclose(handle);
}

TEST(Artifact, WithoutRaplEveryBuildingExportFailsAndNothingStaysOpen) {
    struct ::stat st;
    if (::stat("/sys/class/powercap/intel-rapl:0/energy_uj", &st) == 0) {
        GTEST_SKIP() << "this machine has a RAPL energy counter";
    }
    void* handle = ::dlopen(TOLVANE_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    // Aborts because ASSERT_* can only be used in functions returning void, and this one returns
    // the pointer.
    auto fn = [handle](const char* name) {
        void* f = ::dlsym(handle, name);
        if (f == nullptr) std::abort();
        return f;
    };
    auto is_tracking = reinterpret_cast<bool (*)()>(fn("kiln_is_tracking"));
    auto is_rapl = reinterpret_cast<bool (*)()>(fn("kiln_is_rapl_available"));
    auto start = reinterpret_cast<bool (*)()>(fn("kiln_start_tracking"));
    auto stop = reinterpret_cast<void (*)()>(fn("kiln_stop_tracking"));
    auto desync = reinterpret_cast<std::uint64_t (*)()>(fn("kiln_read_desync_count"));
    auto last_cycle = reinterpret_cast<std::uint64_t (*)()>(fn("kiln_read_last_recorded_cycle"));
    auto power = reinterpret_cast<std::int64_t (*)()>(fn("kiln_read_package_power"));
    using BufferFn = std::uint64_t (*)(std::uint64_t*, std::uint64_t);
    auto cycles = reinterpret_cast<BufferFn>(fn("kiln_read_uid_cpu_cycles"));
    auto delta = reinterpret_cast<BufferFn>(fn("kiln_read_uid_power_delta"));

    // Taken after dlopen, so that whatever loading leaves open is not blamed on the calls below.
    const auto before = open_fds();
    // The fill value 7 makes a write by a failing call visible in the check after the loop.
    std::vector<std::uint64_t> buffer(TOLVANE_PAIR_BUFFER_WORDS, 7);
    // Twice: a failed build is retried, and fails the same way.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(is_rapl());
        EXPECT_FALSE(start());
        EXPECT_FALSE(is_tracking());
        // Stopping without a successful start has to be harmless; it returns nothing to check.
        stop();
        EXPECT_EQ(desync(), UINT64_MAX);
        EXPECT_EQ(last_cycle(), UINT64_MAX);
        EXPECT_EQ(power(), -1);
        EXPECT_EQ(cycles(buffer.data(), buffer.size()), 0u);
        EXPECT_EQ(delta(buffer.data(), buffer.size()), 0u);
        EXPECT_EQ(cycles(nullptr, TOLVANE_PAIR_BUFFER_WORDS), 0u);
        EXPECT_EQ(delta(buffer.data(), 2047), 0u);
    }
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint64_t w) { return w == 7; }));
    // Compared while the library is still loaded, so unloading cannot hide a descriptor it left
    // open.
    EXPECT_EQ(open_fds(), before);
    ::dlclose(handle);
}

}  // namespace
