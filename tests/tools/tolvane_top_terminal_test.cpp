// SPDX-License-Identifier: BSD-3-Clause
// tolvane-top's interactive screen end to end: the real binary on a
// pseudo-terminal, in the sandbox of sandbox.h (the program pinned by the
// built tolvane-load, a synthetic RAPL counter the test advances, the
// software clock shim), with busy children under UIDs of their own. The
// test types keys and reads the screen back as the terminal would show it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "sandbox.h"

namespace tolvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kTop = TOLVANE_TOP_PATH;
const std::string kLoad = TOLVANE_LOAD_PATH;
const std::string kShim = TOLVANE_SHIM_PATH;

constexpr std::uint64_t kEnergyStep = 25000;  // µJ every 20 ms: 1.25 W
constexpr std::uint32_t kFirstUid = 62001;
constexpr std::uint32_t kUids = 8;

// Children that keep running under `uid`, switched out every millisecond,
// until the test ends.
class BusyUids {
  public:
    explicit BusyUids(std::uint32_t first, std::uint32_t count) {
        for (std::uint32_t uid = first; uid < first + count; ++uid) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
                    ::_exit(1);
                }
                for (;;) {
                    const auto step =
                        std::chrono::steady_clock::now() + std::chrono::microseconds(300);
                    while (std::chrono::steady_clock::now() < step) {
                    }
                    ::usleep(1000);
                }
            }
            pids_.push_back(pid);
        }
    }
    BusyUids(const BusyUids&) = delete;
    BusyUids& operator=(const BusyUids&) = delete;
    ~BusyUids() {
        for (const pid_t pid : pids_) {
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

  private:
    std::vector<pid_t> pids_;
};

// tolvane-top on the slave side of a pseudo-terminal of `rows` x `columns`.
class PtyRun {
  public:
    PtyRun(const std::vector<std::string>& args, unsigned short rows, unsigned short columns) {
        winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            std::vector<char*> argv{const_cast<char*>(kTop.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::setenv("LD_PRELOAD", kShim.c_str(), 1);
            if (std::getenv("ASAN_OPTIONS") == nullptr) {
                ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
            }
            ::execv(kTop.c_str(), argv.data());
            ::_exit(127);
        }
        if (master_ >= 0) ::fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    PtyRun(const PtyRun&) = delete;
    PtyRun& operator=(const PtyRun&) = delete;
    ~PtyRun() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    bool started() const { return pid_ > 0 && master_ >= 0; }
    pid_t pid() const { return pid_; }
    int master() const { return master_; }
    const std::string& output() const { return out_; }

    // Whether the RAPL counter advances while the test waits.
    bool advance = true;

    void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }

    // What the terminal shows now: the text after the last home-and-clear,
    // without the cursor's switches.
    std::string screen() const {
        const std::size_t at = out_.rfind("\x1b[H\x1b[2J");
        std::string text = at == std::string::npos ? "" : out_.substr(at + 7);
        for (const char* control : {"\x1b[?25h", "\x1b[?25l", "\x1b[?1049l"}) {
            for (std::size_t pos; (pos = text.find(control)) != std::string::npos;) {
                text.erase(pos, std::string_view(control).size());
            }
        }
        return text;
    }
    std::vector<std::string> screen_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(screen());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Reads what comes, advancing the RAPL counter every 20 ms, until
    // `done` or `seconds`; whether `done` came true.
    bool wait_for(const std::function<bool()>& done, double seconds) {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            pump();
            if (done()) return true;
            ::usleep(20000);
        }
        pump();
        return done();
    }
    bool wait_screen(const std::string& text, double seconds = 5) {
        return wait_for([&] { return screen().find(text) != std::string::npos; }, seconds);
    }

    // The exit status once it has exited within `seconds`, else -1.
    int wait_exit(double seconds) {
        wait_for(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
                return status_ >= 0;
            },
            seconds);
        pump();
        return status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

  private:
    void pump() {
        char buf[4096];
        for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) {
            out_.append(buf, static_cast<std::size_t>(n));
        }
        if (!advance) return;
        energy_ += kEnergyStep;
        write_energy_uj(energy_);
    }

    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    std::string out_;
    std::uint64_t energy_ = 5000000;
};

class TolvaneTopTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SANDBOX();
        reset_pin_dir();
        write_rapl_files("5000000\n", "262143328850\n");
        std::ofstream(std::string(RAPL_DIR) + "/name", std::ios::trunc) << "package-0\n";
        const ToolRun load = run_tool({kLoad});
        ASSERT_EQ(load.exit_code, 0) << describe(load);
    }
    void TearDown() override {
        if (sandbox_unavailable_reason().empty()) run_tool({kLoad, "--unload"});
    }
};

// The terminal as a new pseudo-terminal is, as tolvane-top found it: echo,
// lines, signal and suspend keys back; the normal screen and the cursor
// given back last.
void expect_restored(const PtyRun& run) {
    termios after{};
    ASSERT_EQ(::tcgetattr(run.master(), &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), tcflag_t{ICANON | ECHO | ISIG});
    EXPECT_EQ(after.c_cc[VSUSP], '\x1a');
    EXPECT_EQ(after.c_cc[VMIN], 1);
    EXPECT_THAT(run.output(), HasSubstr("\x1b[?1049h"));
    EXPECT_TRUE(run.output().ends_with("\x1b[?25h\x1b[?1049l")) << run.output();
}

// The status line's "UIDs A-B of C".
struct Status {
    std::size_t first = 0, last = 0, rows = 0;
};
std::optional<Status> status_of(const PtyRun& run) {
    const std::vector<std::string> lines = run.screen_lines();
    Status s;
    if (lines.empty() ||
        std::sscanf(lines.back().c_str(), "UIDs %zu-%zu of %zu", &s.first, &s.last, &s.rows) != 3) {
        return std::nullopt;
    }
    return s;
}

std::size_t first_uid_row(const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(" UID ") != std::string::npos) return i + 1;
    }
    return lines.size();
}

// Each key, and what the screen shows after it; q ends the run with 0 and
// the terminal as it was.
TEST_F(TolvaneTopTerminal, KeysChangeTheScreenAndQuitRestoresTheTerminal) {
    const BusyUids busy(kFirstUid, kUids);
    // 10 rows: the header, the package, the titles and the status line
    // leave 6 for more UIDs than that.
    PtyRun run({"--interval", "0.3"}, 10, 100);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for(
        [&] {
            const auto s = status_of(run);
            return s && s->rows > kUids && s->first == 1 && s->last == 6;
        },
        10))
        << run.output();
    std::cout << "the first screen:\n" << run.screen() << "\n";
    std::vector<std::string> lines = run.screen_lines();
    EXPECT_THAT(lines.front(), StartsWith("tolvane-top  tracking  interval "));
    EXPECT_THAT(run.screen(), HasSubstr("CPU%"));
    EXPECT_THAT(lines.back(), HasSubstr("by WATTS, highest first"));
    termios raw{};  // as tolvane-top set it
    ASSERT_EQ(::tcgetattr(run.master(), &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0U);

    // Sorting by UID: the lowest first, root's 0 at the top; reversed, the
    // highest.
    run.type("N");
    ASSERT_TRUE(run.wait_screen("by UID, lowest first")) << run.screen();
    lines = run.screen_lines();
    ASSERT_LT(first_uid_row(lines), lines.size());
    EXPECT_THAT(lines[first_uid_row(lines)], StartsWith("         0 "));
    run.type("R");
    ASSERT_TRUE(run.wait_screen("by UID, highest first")) << run.screen();

    // End shows the last page, whose status line counts to the last row;
    // Home the first again; PgDn a page on.
    run.type("N\x1b[F");
    ASSERT_TRUE(run.wait_for(
        [&] {
            const auto s = status_of(run);
            return s && s->first > 1 && s->last == s->rows;
        },
        5))
        << run.screen();
    run.type("\x1b[H");
    ASSERT_TRUE(run.wait_for([&] { return status_of(run) && status_of(run)->first == 1; }, 5))
        << run.screen();
    const Status top = *status_of(run);
    const std::size_t page = top.last;
    const std::size_t after_page = std::min(page, top.rows - page) + 1;
    run.type("\x1b[6~");
    ASSERT_TRUE(
        run.wait_for([&] { return status_of(run) && status_of(run)->first == after_page; }, 5))
        << run.screen();
    run.type("\x1b[5~");
    ASSERT_TRUE(run.wait_for([&] { return status_of(run) && status_of(run)->first == 1; }, 5))
        << run.screen();

    // A filter that matches no UID, shown in the header; emptied, every UID.
    run.type("/62003\r");
    ASSERT_TRUE(run.wait_screen("filter: 62003")) << run.screen();
    ASSERT_TRUE(run.wait_for(
        [&] {
            const auto s = status_of(run);
            return s && s->rows == 1;
        },
        5))
        << run.screen();
    lines = run.screen_lines();
    EXPECT_THAT(lines[first_uid_row(lines)], StartsWith("     62003 "));
    run.type("/nobody-is-called-so\r");
    ASSERT_TRUE(run.wait_screen("(no UID matches the filter)")) << run.screen();
    run.type("/");
    run.type(std::string(30, '\x7f') + "\r");
    ASSERT_TRUE(run.wait_for([&] { return run.screen().find("filter:") == std::string::npos; }, 5))
        << run.screen();

    // Frozen: marked in the header, and the figures stand still while the
    // samples go on.
    run.type("z");
    ASSERT_TRUE(run.wait_screen("FROZEN")) << run.screen();
    const std::string frozen = run.screen();
    run.wait_for([] { return false; }, 1.0);
    EXPECT_EQ(run.screen(), frozen);
    run.type("z");
    ASSERT_TRUE(run.wait_for([&] { return run.screen().find("FROZEN") == std::string::npos; }, 5));

    // The help, which any key leaves.
    run.type("h");
    ASSERT_TRUE(run.wait_screen("tolvane-top keys (any key leaves this help)")) << run.screen();
    run.type("x");
    ASSERT_TRUE(run.wait_screen("UIDs ")) << run.screen();

    // A new interval; one out of bounds is refused in the status line.
    run.type("d0\r");
    ASSERT_TRUE(run.wait_screen("invalid interval '0'")) << run.screen();
    run.type("d2\r");
    ASSERT_TRUE(run.wait_screen("interval 2.0")) << run.screen();

    // A resize redraws at once (the next sample is two seconds off), in
    // the new width.
    run.wait_for([] { return false; }, 0.2);
    const std::size_t before_resize = run.output().size();
    winsize narrow{.ws_row = 12, .ws_col = 40, .ws_xpixel = 0, .ws_ypixel = 0};
    ASSERT_EQ(::ioctl(run.master(), TIOCSWINSZ, &narrow), 0);
    ASSERT_TRUE(run.wait_for([&] { return run.output().size() > before_resize; }, 1.0));
    for (const std::string& line : run.screen_lines()) EXPECT_LE(line.size(), 40U) << line;

    run.type("q");
    EXPECT_EQ(run.wait_exit(3), 0) << run.output();
    expect_restored(run);
}

// A stop signal, and the end of the terminal, give it back too; with a
// count, no key is read and the normal screen is kept.
TEST_F(TolvaneTopTerminal, StopSignalsRestoreTheTerminalAndACountReadsNoKeys) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(sig));
        PtyRun run({"--interval", "0.2"}, 24, 80);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_screen("UIDs ", 10)) << run.output();
        ::kill(run.pid(), sig);
        EXPECT_EQ(run.wait_exit(3), 0) << run.output();
        expect_restored(run);
    }
    PtyRun counted({"--interval", "0.2", "--count", "2"}, 24, 80);
    ASSERT_TRUE(counted.started());
    counted.type("q");
    EXPECT_EQ(counted.wait_exit(10), 0) << counted.output();
    EXPECT_THAT(counted.output(), Not(HasSubstr("\x1b[?1049h")));
    EXPECT_THAT(counted.screen(), HasSubstr("tolvane-top  tracking"));
    EXPECT_THAT(counted.screen(), Not(HasSubstr("h help")));
    // Two samples were drawn: q did not end it after the first.
    std::size_t draws = 0;
    for (std::size_t at = 0; (at = counted.output().find("\x1b[H\x1b[2J", at)) != std::string::npos;
         ++at) {
        ++draws;
    }
    EXPECT_EQ(draws, 2U);
}

// A warning while the screen is up shows in the status line, not over the
// screen, and goes to standard error once the terminal is back.
TEST_F(TolvaneTopTerminal, WarningsShowInTheStatusLineAndOnStandardErrorAfterwards) {
    PtyRun run({"--interval", "0.2"}, 24, 200);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_screen("UIDs ", 10)) << run.output();
    run.advance = false;
    std::ofstream(std::string(RAPL_DIR) + "/energy_uj", std::ios::trunc) << "garbage\n";
    ASSERT_TRUE(run.wait_for(
        [&] {
            const std::vector<std::string> lines = run.screen_lines();
            return !lines.empty() && lines.back().find("tolvane-top: ") != std::string::npos;
        },
        5))
        << run.output();
    const std::string status = run.screen_lines().back();
    const std::string warning = status.substr(status.find("tolvane-top: "));
    // As a line of its own (the pty turns its line feed into CR LF) it
    // comes only after the terminal is back.
    const std::string line = warning + "\r\n";
    EXPECT_THAT(run.output(), Not(HasSubstr(line)));
    run.type("q");
    EXPECT_EQ(run.wait_exit(3), 0) << run.output();
    const std::string& out = run.output();
    const std::size_t leave = out.rfind("\x1b[?25h\x1b[?1049l");
    ASSERT_NE(leave, std::string::npos);
    EXPECT_THAT(out.substr(leave), HasSubstr(line));
    std::cout << "the warning: " << warning << "\n";
}

}  // namespace
}  // namespace tolvane::test
