// SPDX-License-Identifier: BSD-3-Clause
// tolvane-top's metrics as a Prometheus server sees them, on the real kernel
// in the private mount namespace of sandbox.h: tolvane-top (with the software
// clock shim) samples every second into a textfile while workloads run under
// two UIDs; the test's own node_exporter serves that file on a loopback port
// and a real Prometheus server, also on loopback, scrapes it every second and
// evaluates the shipped rules (packaging/prometheus/tolvane.rules.yml). The
// per-UID watts of the recording rule, read through Prometheus's HTTP API,
// must agree with the average watts of the monitor's own JSON samples over
// the same minute. The program charges cgroups too (tolvane-load --cgroups):
// the light workload runs in a cgroup of its own named as a systemd service,
// the heavy one in one named as a Docker container's scope, and the
// recorded watts of that service and that container must agree with the
// JSON's watts of their UIDs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "run_tool.h"
#include "sandbox.h"

extern char** environ;

namespace tolvane::test {
namespace {

const std::string kTop = TOLVANE_TOP_PATH;
const std::string kLoad = TOLVANE_LOAD_PATH;
const std::string kShim = TOLVANE_SHIM_PATH;
const std::string kPrometheus = TOLVANE_PROMETHEUS;
const std::string kNodeExporter = TOLVANE_NODE_EXPORTER;
const std::string kRulesFile = TOLVANE_RULES_FILE;
const std::string kDashboardFile = TOLVANE_DASHBOARD_FILE;

constexpr uid_t kLightUid = 1201;  // one busy process
constexpr uid_t kHeavyUid = 1202;  // two busy processes
constexpr double kPackageWatts = 6.0;
constexpr std::uint64_t kStartEnergy = 5000000;
// The recording rules' range: rate(...[1m]).
constexpr double kWindowSeconds = 60;
// The cgroup v2 hierarchy, mounted in the test's own mount namespace (on a
// hybrid host it is elsewhere, or nowhere), and the workloads' cgroups in a
// directory of the test's own at its root.
constexpr const char* kCgroupMount = "/run/tolvane-prometheus-test-cgroup2";
const std::string kServiceCgroup = "tolvane-e2e-light.service";
const std::string kContainerId = "c0ffee" + std::string(58, '0');
const std::string kContainerCgroup = "docker-" + kContainerId + ".scope";

double wall_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---------------------------------------------------------------------------
// A small JSON reader, enough for Prometheus's API answers and tolvane-top's
// sample lines: values, with objects' keys in order; nothing of the input is
// trusted (depth and size are bounded, every escape is checked).

struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Json> items;        // Array elements, or Object values
    std::vector<std::string> keys;  // Object keys, one per item

    const Json* get(std::string_view key) const {
        if (kind != Kind::Object) return nullptr;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) return &items[i];
        }
        return nullptr;
    }
    bool is_number() const { return kind == Kind::Number; }
    bool is_string() const { return kind == Kind::String; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }
};

class JsonReader {
  public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    std::optional<Json> document() {
        Json value;
        if (!parse(value, 0)) return std::nullopt;
        skip_space();
        if (pos_ != text_.size()) return std::nullopt;
        return value;
    }

  private:
    void skip_space() {
        while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) != nullptr) ++pos_;
    }
    bool take(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        if (text_.substr(pos_, w.size()) != w) return false;
        pos_ += w.size();
        return true;
    }
    static void utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    bool hex4(std::uint32_t& cp) {
        if (text_.size() - pos_ < 4) return false;
        const auto [end, ec] =
            std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, cp, 16);
        if (ec != std::errc() || end != text_.data() + pos_ + 4) return false;
        pos_ += 4;
        return true;
    }
    bool string(std::string& out) {
        if (!take('"')) return false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) return false;
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xd800 && cp < 0xdc00) {
                        std::uint32_t low = 0;
                        if (!word("\\u") || !hex4(low) || low < 0xdc00 || low >= 0xe000) {
                            return false;
                        }
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    } else if (cp >= 0xdc00 && cp < 0xe000) {
                        return false;
                    }
                    utf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }
    bool parse(Json& value, int depth) {
        if (depth > 32) return false;
        skip_space();
        if (pos_ >= text_.size()) return false;
        const char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            value.kind = Json::Kind::Object;
            if (take('}')) return true;
            do {
                std::string key;
                Json item;
                if (!string(key) || !take(':') || !parse(item, depth + 1)) return false;
                value.keys.push_back(std::move(key));
                value.items.push_back(std::move(item));
            } while (take(','));
            return take('}');
        }
        if (c == '[') {
            ++pos_;
            value.kind = Json::Kind::Array;
            if (take(']')) return true;
            do {
                Json item;
                if (!parse(item, depth + 1)) return false;
                value.items.push_back(std::move(item));
            } while (take(','));
            return take(']');
        }
        if (c == '"') {
            value.kind = Json::Kind::String;
            return string(value.string);
        }
        if (word("null")) return true;
        if (word("true") || word("false")) {
            value.kind = Json::Kind::Bool;
            value.boolean = text_[pos_ - 2] == 'u';  // tr(u)e, fal(s)e
            return true;
        }
        value.kind = Json::Kind::Number;
        const auto [end, ec] =
            std::from_chars(text_.data() + pos_, text_.data() + text_.size(), value.number);
        if (ec != std::errc() || !std::isfinite(value.number)) return false;
        pos_ = static_cast<std::size_t>(end - text_.data());
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// HTTP GET on a loopback port, HTTP/1.0 so that the answer ends at the close.

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string body;
    std::string error;
};

HttpAnswer http_get(int port, const std::string& target) {
    constexpr std::size_t kMaxAnswer = 8 << 20;
    constexpr double kTimeoutSeconds = 5;
    HttpAnswer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        answer.error = std::string("socket: ") + std::strerror(errno);
        return answer;
    }
    const timeval timeout{.tv_sec = 1, .tv_usec = 0};  // per call; connect too
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        answer.error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return answer;
    }
    const std::string request = "GET " + target +
                                " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        answer.error = std::string("send: ") + std::strerror(errno);
        ::close(fd);
        return answer;
    }
    std::string raw;
    const double deadline = wall_now() + kTimeoutSeconds;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || raw.size() > kMaxAnswer || wall_now() > deadline) {
            answer.error = n < 0 ? std::string("recv: ") + std::strerror(errno)
                                 : std::string("answer too large or too slow");
            ::close(fd);
            return answer;
        }
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.") || raw.size() < 12 || head_end == std::string::npos) {
        answer.error = "not an HTTP answer: " + raw.substr(0, 200);
        return answer;
    }
    std::from_chars(raw.data() + 9, raw.data() + 12, answer.status);
    answer.body = raw.substr(head_end + 4);
    return answer;
}

std::string url_encode(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A free TCP port on 127.0.0.1 at the time of the call. Another process can
// take it before the server binds it; the servers' starts retry.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// ---------------------------------------------------------------------------
// Child processes that end with their owner: SIGTERM, then SIGKILL after
// three seconds, when destroyed; and SIGKILL from the kernel if the test
// process dies first (PR_SET_PDEATHSIG).

class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    // Starts argv[0] with the extra environment, stdout and stderr into
    // `log`. Only async-signal-safe calls between fork and exec: the test
    // has threads by then.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
               const std::string& log) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env_strings;
        for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
        env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> env;
        for (std::string& e : env_strings) env.push_back(e.data());
        env.push_back(nullptr);
        const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log_fd < 0) return false;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(log_fd, STDOUT_FILENO);
            ::dup2(log_fd, STDERR_FILENO);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        ::close(log_fd);
        return pid_ > 0;
    }

    // Forks a child that runs `body` (async-signal-safe code only) and exits.
    template <typename Body>
    bool fork_running(Body body) {
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            body();
            ::_exit(0);
        }
        return pid_ > 0;
    }

    // Whether it has exited (and been reaped); its status in `status()`.
    bool exited() {
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;
    }

    // Ends it (SIGTERM, after three seconds SIGKILL) and reaps it.
    void stop() {
        if (exited()) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 300 && !exited(); ++i) ::usleep(10000);
        if (!exited()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
    }

    int status() const { return status_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A server on a loopback port: started on a free port, retried on another
// one when it exits before answering `probe` with 200 (the port was taken).
struct Server {
    Child process;
    int port = -1;
    std::string log;
};

bool start_server(Server& server, const std::string& name,
                  const std::function<std::vector<std::string>(int port)>& argv,
                  const std::string& probe, const std::string& log, double ready_seconds,
                  std::string& why) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        server.port = free_loopback_port();
        server.log = log;
        if (server.port < 0 || !server.process.start(argv(server.port), {}, log)) {
            why = name + " could not be started";
            return false;
        }
        const double deadline = wall_now() + ready_seconds;
        while (!server.process.exited() && wall_now() < deadline) {
            if (http_get(server.port, probe).status == 200) return true;
            ::usleep(50000);
        }
        if (!server.process.exited()) {
            why = name + " did not answer " + probe + " within " +
                  std::to_string(static_cast<int>(ready_seconds)) + " s:\n" + read_file(log);
            return false;
        }
        why = name + " exited at start:\n" + read_file(log);
    }
    return false;
}

// ---------------------------------------------------------------------------
// The workloads, the energy counter and the two sides being compared.

// Spins under `uid` in steps of one millisecond of CPU time with a short
// sleep after each (cycles are charged when a task leaves the CPU: a switch
// every millisecond keeps the charges steady), for at most `seconds`.
// `parent` is the test process.
void busy_as(uid_t uid, pid_t parent, int seconds) {
    // Raw system calls: the C library's wrappers synchronise threads the
    // child of a multithreaded process does not have.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
        ::_exit(2);
    }
    // The change of credentials cleared the parent-death signal.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    auto cpu_ns = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec pause{.tv_sec = 0, .tv_nsec = 50000};
    volatile std::uint64_t sink = 0;
    for (;;) {
        const std::int64_t step_end = cpu_ns() + 1000000;
        while (cpu_ns() < step_end) {
            for (int i = 0; i < 10000; ++i) sink = sink + static_cast<std::uint64_t>(i);
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds) return;
        ::nanosleep(&pause, nullptr);
    }
}

// Advances the synthetic RAPL counter by kPackageWatts of wall time, every
// 20 ms, until destroyed.
class EnergyFeeder {
  public:
    EnergyFeeder()
        : thread_([](std::stop_token stop) {
              const auto start = std::chrono::steady_clock::now();
              while (!stop.stop_requested()) {
                  const std::chrono::duration<double> elapsed =
                      std::chrono::steady_clock::now() - start;
                  sandbox::write_energy_uj(
                      kStartEnergy + static_cast<std::uint64_t>(
                                         std::llround(kPackageWatts * 1e6 * elapsed.count())));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}

  private:
    std::jthread thread_;
};

// Within this many seconds of either end of a window a sample may be counted
// by Prometheus's rate() and not in the window or the other way round: a
// scrape sees the file of the sample before, or one scrape more or less
// falls in the window.
constexpr double kEdgeSeconds = 3;

// What the monitor's JSON samples say about the samples taken in (from, to]:
// their energy, the time they span, the largest energy of one sample near
// either end (within kEdgeSeconds, inside or outside) and the longest interval.
struct MonitorWindow {
    double joules = 0;
    double seconds = 0;
    double edge_sample_joules = 0;
    double max_interval_seconds = 0;
    int samples = 0;
    double watts() const { return seconds > 0 ? joules / seconds : 0; }
};

struct MonitorRun {
    std::map<std::uint32_t, MonitorWindow> uids;
    MonitorWindow package;
};

// Reads tolvane-top's JSON lines; fails the test on a line that is not a
// sample object. A UID that a sample does not list got nothing then.
MonitorRun monitor_window(const std::string& lines, double from, double to) {
    MonitorRun run;
    std::istringstream in(lines);
    std::string line;
    int line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        const std::optional<Json> sample = JsonReader(line).document();
        const Json* time = sample ? sample->get("time_unix_seconds") : nullptr;
        const Json* interval = sample ? sample->get("interval_seconds") : nullptr;
        const Json* uids = sample ? sample->get("uids") : nullptr;
        if (time == nullptr || !time->is_number() || interval == nullptr ||
            !interval->is_number() || uids == nullptr || !uids->is_array()) {
            ADD_FAILURE() << "line " << line_number << " is not a sample: " << line;
            continue;
        }
        const double t = time->number;
        const bool inside = t > from && t <= to;
        const bool edge = std::abs(t - from) <= kEdgeSeconds || std::abs(t - to) <= kEdgeSeconds;
        if (!inside && !edge) continue;
        auto add = [&](MonitorWindow& w, double joules) {
            if (inside) w.joules += joules;
            if (edge) w.edge_sample_joules = std::max(w.edge_sample_joules, joules);
        };
        const Json* package = sample->get("package_energy_joules");
        if (package != nullptr && package->is_number()) add(run.package, package->number);
        if (inside) {
            run.package.seconds += interval->number;
            run.package.max_interval_seconds =
                std::max(run.package.max_interval_seconds, interval->number);
            ++run.package.samples;
        }
        for (const Json& u : uids->items) {
            const Json* uid = u.get("uid");
            const Json* energy = u.get("energy_joules");
            if (uid == nullptr || !uid->is_number() || energy == nullptr || !energy->is_number()) {
                ADD_FAILURE() << "line " << line_number << ": a UID entry without uid or energy";
                continue;
            }
            add(run.uids[static_cast<std::uint32_t>(uid->number)], energy->number);
        }
    }
    // Every UID's average is over the whole window, also where it got nothing.
    for (auto& [uid, w] : run.uids) {
        w.seconds = run.package.seconds;
        w.max_interval_seconds = run.package.max_interval_seconds;
        w.samples = run.package.samples;
    }
    return run;
}

// One series of an instant vector: its labels and value.
struct Series {
    std::map<std::string, std::string> labels;
    double value = 0;
};

// Runs an instant query at `time`; fails the test on anything but a
// successful vector answer.
std::vector<Series> instant_query(int port, const std::string& promql, double time) {
    char at[32];
    std::snprintf(at, sizeof at, "%.3f", time);
    const HttpAnswer answer =
        http_get(port, "/api/v1/query?query=" + url_encode(promql) + "&time=" + at);
    std::vector<Series> result;
    const std::optional<Json> doc = JsonReader(answer.body).document();
    const Json* status = doc ? doc->get("status") : nullptr;
    const Json* data = doc ? doc->get("data") : nullptr;
    const Json* type = data ? data->get("resultType") : nullptr;
    const Json* series = data ? data->get("result") : nullptr;
    if (answer.status != 200 || status == nullptr || status->string != "success" ||
        type == nullptr || type->string != "vector" || series == nullptr || !series->is_array()) {
        ADD_FAILURE() << "query " << promql << ": HTTP " << answer.status << " " << answer.error
                      << "\n"
                      << answer.body;
        return result;
    }
    for (const Json& s : series->items) {
        const Json* metric = s.get("metric");
        const Json* value = s.get("value");
        Series out;
        if (metric == nullptr || value == nullptr || !value->is_array() ||
            value->items.size() != 2 || !value->items[1].is_string()) {
            ADD_FAILURE() << "query " << promql << ": malformed series in\n" << answer.body;
            continue;
        }
        for (std::size_t i = 0; i < metric->keys.size(); ++i) {
            out.labels[metric->keys[i]] = metric->items[i].string;
        }
        const std::string& text = value->items[1].string;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.value);
        if (ec != std::errc() || end != text.data() + text.size()) {
            ADD_FAILURE() << "query " << promql << ": value " << text;
            continue;
        }
        result.push_back(std::move(out));
    }
    return result;
}

// ---------------------------------------------------------------------------
// The shipped Grafana dashboard's queries.

// Every "expr" in the dashboard, wherever it is nested.
void collect_exprs(const Json& value, std::vector<std::string>& out) {
    for (std::size_t i = 0; i < value.items.size(); ++i) {
        const Json& item = value.items[i];
        if (value.is_object() && value.keys[i] == "expr" && item.is_string()) {
            out.push_back(item.string);
        }
        collect_exprs(item, out);
    }
}

// `text` with each $name and ${name} of `values` replaced; what is left of
// a '$' is a variable the test does not know.
std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        for (const std::string& form : {"${" + name + "}", "$" + name}) {
            for (std::size_t at = text.find(form); at != std::string::npos;
                 at = text.find(form, at + value.size())) {
                text.replace(at, form.size(), value);
            }
        }
    }
    return text;
}

bool name_char(char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)) != 0);
}

// The metric names a PromQL expression selects: its identifiers outside
// strings, label matchers and ranges, less functions and aggregations
// (followed by '('), keywords, aggregations and the label lists of by, without, on,
// ignoring, group_left and group_right.
std::vector<std::string> selected_metrics(const std::string& expr) {
    // The aggregations too: their label list may come before their '('.
    static const std::vector<std::string> kKeywords = {
        "by",    "without",      "on",      "ignoring", "group_left", "group_right",
        "bool",  "and",          "or",      "unless",   "offset",     "sum",
        "min",   "max",          "avg",     "group",    "stddev",     "stdvar",
        "count", "count_values", "bottomk", "topk",     "quantile"};
    static const std::vector<std::string> kLabelLists = {"by",       "without",    "on",
                                                         "ignoring", "group_left", "group_right"};
    std::vector<std::string> names;
    std::size_t i = 0;
    bool label_list_next = false;
    while (i < expr.size()) {
        const char c = expr[i];
        if (c == '"' || c == '\'') {
            for (++i; i < expr.size() && expr[i] != c; ++i) {
                if (expr[i] == '\\') ++i;
            }
            ++i;
        } else if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            while (i < expr.size() && expr[i] != close) {
                if (expr[i] == '"') {
                    for (++i; i < expr.size() && expr[i] != '"'; ++i) {
                        if (expr[i] == '\\') ++i;
                    }
                }
                ++i;
            }
            ++i;
        } else if (c == '(' && label_list_next) {
            i = expr.find(')', i);
            i = i == std::string::npos ? expr.size() : i + 1;
            label_list_next = false;
        } else if (name_char(c, true) && (i == 0 || !name_char(expr[i - 1], false))) {
            std::size_t end = i;
            while (end < expr.size() && name_char(expr[end], false)) ++end;
            const std::string word = expr.substr(i, end - i);
            std::size_t next = end;
            while (next < expr.size() && std::isspace(static_cast<unsigned char>(expr[next]))) {
                ++next;
            }
            const bool call = next < expr.size() && expr[next] == '(';
            const bool keyword =
                std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
            label_list_next =
                std::find(kLabelLists.begin(), kLabelLists.end(), word) != kLabelLists.end();
            if (!call && !keyword) names.push_back(word);
            i = end;
        } else {
            ++i;
        }
    }
    return names;
}

// The names the rules record ("- record: NAME") and the families the
// textfile declares ("# TYPE NAME kind").
std::vector<std::string> known_metrics(const std::string& rules, const std::string& textfile) {
    std::vector<std::string> names;
    std::istringstream r(rules);
    for (std::string line; std::getline(r, line);) {
        const std::size_t at = line.find("- record: ");
        if (at != std::string::npos) names.push_back(line.substr(at + 10));
    }
    std::istringstream t(textfile);
    for (std::string line; std::getline(t, line);) {
        if (line.starts_with("# TYPE ")) names.push_back(line.substr(7, line.find(' ', 7) - 7));
    }
    return names;
}

// ---------------------------------------------------------------------------

// The shipped dashboard against the running server at `at`: each variable
// query names a known series that has this run's `instance`, and every panel
// query, with the variables set (the host to `instance`, the others to their
// current values), names only series the textfile or the rules make and
// returns data.
void expect_dashboard_queries_answer(int port, const std::string& instance,
                                     const std::string& textfile, double at) {
    const std::optional<Json> dashboard = JsonReader(read_file(kDashboardFile)).document();
    ASSERT_TRUE(dashboard) << kDashboardFile << " is not JSON";
    const std::vector<std::string> known =
        known_metrics(read_file(kRulesFile), read_file(textfile));
    const auto is_known = [&](const std::string& name) {
        return std::find(known.begin(), known.end(), name) != known.end();
    };
    std::map<std::string, std::string> values = {{"instance", instance}};
    const Json* templating = dashboard->get("templating");
    const Json* list = templating ? templating->get("list") : nullptr;
    ASSERT_TRUE(list && list->is_array()) << "no templating.list";
    for (const Json& variable : list->items) {
        const Json* name = variable.get("name");
        const Json* type = variable.get("type");
        ASSERT_TRUE(name && name->is_string() && type && type->is_string());
        SCOPED_TRACE("variable " + name->string);
        if (type->string == "custom") {
            const Json* current = variable.get("current");
            const Json* value = current ? current->get("value") : nullptr;
            ASSERT_TRUE(value && value->is_string()) << "no current value";
            values[name->string] = value->string;
        } else if (type->string == "query") {
            const Json* query = variable.get("query");
            if (query && query->is_object()) query = query->get("query");
            ASSERT_TRUE(query && query->is_string());
            // label_values(METRIC, LABEL)
            const std::string& text = query->string;
            const std::size_t open = text.find("label_values(");
            const std::size_t comma = text.find(',', open);
            const std::size_t close = text.find(')', comma);
            ASSERT_TRUE(open != std::string::npos && comma != std::string::npos &&
                        close != std::string::npos)
                << text;
            const std::string metric = text.substr(open + 13, comma - open - 13);
            std::string label = text.substr(comma + 1, close - comma - 1);
            std::erase(label, ' ');
            EXPECT_TRUE(is_known(metric)) << metric << " is neither in the textfile nor recorded";
            bool found = false;
            for (const Series& s : instant_query(port, metric, at)) {
                const auto it = s.labels.find(label);
                found = found || (it != s.labels.end() && it->second == instance);
            }
            EXPECT_TRUE(found) << text << " does not offer " << instance;
        } else {
            EXPECT_EQ(type->string, "datasource") << "a variable the test cannot set";
        }
    }
    std::vector<std::string> exprs;
    collect_exprs(*dashboard, exprs);
    ASSERT_FALSE(exprs.empty()) << "the dashboard has no query";
    for (const std::string& expr : exprs) {
        const std::string query = substitute(expr, values);
        SCOPED_TRACE(query);
        EXPECT_EQ(query.find('$'), std::string::npos) << "a variable left in the query";
        const std::vector<std::string> names = selected_metrics(query);
        EXPECT_FALSE(names.empty()) << "the query selects no series";
        for (const std::string& metric : names) {
            EXPECT_TRUE(is_known(metric)) << metric << " is neither in the textfile nor recorded";
        }
        const std::vector<Series> answer = instant_query(port, query, at);
        EXPECT_FALSE(answer.empty()) << "no data";
        std::printf("[ figures  ] dashboard query %s: %zu series\n", query.c_str(), answer.size());
    }
}

// The checker's own reading of PromQL, on queries of the shapes the
// dashboard and the rules use.
TEST(DashboardQueries, SelectedMetricsAreTheNamesOutsideMatchersCallsAndLabelLists) {
    struct Case {
        std::string expr;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"instance:tolvane_package_watts:rate1m{instance=~\"a:9100\"}",
         {"instance:tolvane_package_watts:rate1m"}},
        {"topk(10, instance_uid:tolvane_uid_watts:rate1m{instance=~\"x{y}\"})",
         {"instance_uid:tolvane_uid_watts:rate1m"}},
        {"sum without (package, die) (rate(tolvane_uid_energy_joules_total[1m])) * on (instance, "
         "job, uid) group_left (user) tolvane_uid_info",
         {"tolvane_uid_energy_joules_total", "tolvane_uid_info"}},
        {"time() - tolvane_last_sample_timestamp_seconds offset 5m > 1e3",
         {"tolvane_last_sample_timestamp_seconds"}},
        {"rate(a[5m]) / ignoring(uid) group_right b or c unless d and bool_e",
         {"a", "b", "c", "d", "bool_e"}},
        {"label_replace(up, \"dst\", \"$1\", \"src\", \"(.*)\")", {"up"}},
    };
    for (const Case& c : cases) EXPECT_EQ(selected_metrics(c.expr), c.names) << c.expr;
}

class PrometheusEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SANDBOX();
        const std::pair<const char*, const std::string*> tools[] = {
            {"prometheus (Debian package prometheus)", &kPrometheus},
            {"prometheus-node-exporter", &kNodeExporter}};
        for (const auto& [name, path] : tools) {
            if (path->empty()) {
                if (running_in_ci()) {
                    FAIL() << name << " not found when configured; "
                           << "scripts/install-deps-test.sh installs it";
                }
                GTEST_SKIP() << name << " not found when configured; "
                             << "scripts/install-deps-test.sh installs it";
            }
        }
        char dir[] = "/tmp/tolvane-prometheus-test.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr) << std::strerror(errno);
        dir_ = dir;
        ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/textfile"));
        sandbox::reset_pin_dir();
        write_rapl_files(std::to_string(kStartEnergy) + "\n", "262143328850\n");
        const ToolRun load = run_tool({kLoad, "--cgroups"});
        ASSERT_EQ(load.exit_code, 0) << describe(load);
        ::mkdir(kCgroupMount, 0700);
        ASSERT_EQ(::mount("cgroup2", kCgroupMount, "cgroup2", 0, nullptr), 0)
            << "mount cgroup2: " << std::strerror(errno);
        cgroup_mounted_ = true;
        cgroup_parent_ = "/tolvane-e2e-" + std::to_string(::getpid());
        for (const std::string& cgroup : {cgroup_parent_, service_cgroup(), container_cgroup()}) {
            ASSERT_EQ(::mkdir((kCgroupMount + cgroup).c_str(), 0755), 0)
                << cgroup << ": " << std::strerror(errno);
            made_cgroups_.push_back(cgroup);
        }
    }
    void TearDown() override {
        // The workloads have been reaped; the kernel may take a moment to
        // empty their cgroups.
        for (auto dir = made_cgroups_.rbegin(); dir != made_cgroups_.rend(); ++dir) {
            const std::string path = kCgroupMount + *dir;
            for (int i = 0; i < 100 && ::rmdir(path.c_str()) != 0 && errno == EBUSY; ++i) {
                ::usleep(20000);
            }
        }
        if (cgroup_mounted_) ::umount2(kCgroupMount, MNT_DETACH);
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
        if (sandbox_unavailable_reason().empty()) run_tool({kLoad, "--unload"});
    }

    // The cgroups' paths as the textfile's `cgroup` label gives them.
    std::string service_cgroup() const { return cgroup_parent_ + "/" + kServiceCgroup; }
    std::string container_cgroup() const { return cgroup_parent_ + "/" + kContainerCgroup; }

    // Moves the process into the cgroup at `path`.
    static void move_to(const std::string& path, pid_t pid) {
        std::ofstream procs(kCgroupMount + path + "/cgroup.procs");
        procs << pid << std::flush;
        ASSERT_TRUE(procs.good()) << "moving " << pid << " to " << path;
    }

    std::string dir_;
    bool cgroup_mounted_ = false;
    std::string cgroup_parent_;
    std::vector<std::string> made_cgroups_;
};

// The comparison. Prometheus's rate() over a minute of once-a-second scrapes
// of a counter that steps once a second (each tolvane-top sample) is the
// counter's increase between the first and the last scrape in the window
// over the time between them (extrapolated to the window's ends, which are
// within a scrape interval). Against the monitor's samples taken in the same
// minute, that increase can take in or leave out one sample at each end
// (which file a scrape saw), and the time between the scrapes can differ
// from the samples' span by up to one interval. So the two averages differ
// by at most twice the largest energy of a sample near an end, plus the
// average over one interval, over the shortest span (57 s): about 5 % for a
// steady load. A milliwatt more for the JSON's six decimals.
double tolerance_watts(const MonitorWindow& w) {
    return (2 * w.edge_sample_joules + w.watts() * w.max_interval_seconds) / 57.0 + 1e-3;
}

TEST_F(PrometheusEndToEnd, RecordedUidWattsAgreeWithTheMonitorsJson) {
    // Workloads first: they are forked before the test has a thread.
    std::vector<std::unique_ptr<Child>> workloads;
    const pid_t test_pid = ::getpid();
    for (const uid_t uid : {kLightUid, kHeavyUid, kHeavyUid}) {
        workloads.push_back(std::make_unique<Child>());
        ASSERT_TRUE(
            workloads.back()->fork_running([uid, test_pid] { busy_as(uid, test_pid, 110); }));
        ASSERT_NO_FATAL_FAILURE(move_to(uid == kLightUid ? service_cgroup() : container_cgroup(),
                                        workloads.back()->pid()));
    }
    const EnergyFeeder feeder;

    const std::string textfile_dir = dir_ + "/textfile";
    std::string why;
    Server node_exporter;
    ASSERT_TRUE(start_server(
        node_exporter, "node_exporter",
        [&](int port) {
            return std::vector<std::string>{
                kNodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                "--collector.disable-defaults", "--collector.textfile",
                "--collector.textfile.directory=" + textfile_dir};
        },
        "/metrics", dir_ + "/node_exporter.log", 10, why))
        << why;

    const std::string config = dir_ + "/prometheus.yml";
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 1s\n"
                             "  scrape_timeout: 900ms\n"
                             "  evaluation_interval: 1s\n"
                             "rule_files:\n"
                             "  - "
                          << kRulesFile
                          << "\n"
                             "scrape_configs:\n"
                             "  - job_name: tolvane\n"
                             "    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << node_exporter.port << "']\n";
    Server prometheus;
    ASSERT_TRUE(start_server(
        prometheus, "prometheus",
        [&](int port) {
            return std::vector<std::string>{
                kPrometheus, "--config.file=" + config, "--storage.tsdb.path=" + dir_ + "/tsdb",
                "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"};
        },
        "/-/ready", dir_ + "/prometheus.log", 20, why))
        << why;

    const std::string json_file = dir_ + "/samples.jsonl";
    Child top;
    std::vector<std::string> top_env = {"LD_PRELOAD=" + kShim};
    // In a sanitizer build the shim comes before the ASan runtime.
    if (std::getenv("ASAN_OPTIONS") == nullptr) {
        top_env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    ASSERT_TRUE(
        top.start({kTop, "--json", "--interval", "1", "--textfile", textfile_dir + "/tolvane.prom"},
                  top_env, json_file));

    // Until Prometheus has scraped the first textfile.
    double first_data = 0;
    for (const double deadline = wall_now() + 15; first_data == 0 && wall_now() < deadline;) {
        ASSERT_FALSE(top.exited()) << "tolvane-top exited:\n" << read_file(json_file);
        const std::vector<Series> up =
            instant_query(prometheus.port, "tolvane_package_energy_joules_total", wall_now());
        ASSERT_FALSE(HasFailure());
        if (!up.empty()) first_data = wall_now();
        ::usleep(200000);
    }
    ASSERT_GT(first_data, 0) << "Prometheus scraped no tolvane metrics within 15 s\n"
                             << read_file(prometheus.log);

    // Then a whole window of data: rate()'s minute holds only tolvane samples.
    while (wall_now() < first_data + kWindowSeconds + 2.5) {
        ASSERT_FALSE(top.exited()) << "tolvane-top exited:\n" << read_file(json_file);
        ::usleep(200000);
    }
    // The rule evaluation at or before `at`, and when it ran.
    const double at = wall_now() - 0.5;
    const std::string selector = "{job=\"tolvane\"}";
    const std::vector<Series> uid_watts =
        instant_query(prometheus.port, "instance_uid:tolvane_uid_watts:rate1m" + selector, at);
    const std::vector<Series> package_watts =
        instant_query(prometheus.port, "instance:tolvane_package_watts:rate1m" + selector, at);
    const std::vector<Series> evaluated = instant_query(
        prometheus.port, "timestamp(instance:tolvane_package_watts:rate1m" + selector + ")", at);
    const std::vector<Series> service_watts = instant_query(
        prometheus.port, "instance_cgroup:tolvane_service_watts:rate1m" + selector, at);
    const std::vector<Series> container_watts = instant_query(
        prometheus.port, "instance_cgroup:tolvane_container_watts:rate1m" + selector, at);
    ASSERT_FALSE(HasFailure());
    expect_dashboard_queries_answer(prometheus.port,
                                    "127.0.0.1:" + std::to_string(node_exporter.port),
                                    textfile_dir + "/tolvane.prom", at);

    top.stop();
    ASSERT_TRUE(WIFEXITED(top.status()) && WEXITSTATUS(top.status()) == 0)
        << "tolvane-top status " << top.status() << ":\n"
        << read_file(json_file);
    ASSERT_EQ(evaluated.size(), 1U);
    const double evaluated_at = evaluated[0].value;
    ASSERT_GE(evaluated_at, first_data + kWindowSeconds) << "the rule's window was not full";

    const MonitorRun monitor =
        monitor_window(read_file(json_file), evaluated_at - kWindowSeconds, evaluated_at);
    ASSERT_GE(monitor.package.samples, 55) << "samples in the window";

    // One series per UID (summed over packages where the textfile has them).
    std::map<std::uint32_t, double> prometheus_uid_watts;
    for (const Series& s : uid_watts) {
        EXPECT_EQ(s.labels.count("package"), 0U);
        const auto uid = s.labels.find("uid");
        ASSERT_NE(uid, s.labels.end());
        const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(uid->second));
        EXPECT_TRUE(prometheus_uid_watts.emplace(n, s.value).second) << "two series for UID " << n;
    }

    std::printf("[ figures  ] rule evaluated at %.3f, monitor window: %d samples over %.3f s\n",
                evaluated_at, monitor.package.samples, monitor.package.seconds);
    struct Row {
        std::string what;
        std::optional<double> prometheus;
        MonitorWindow monitor;
    };
    std::vector<Row> rows;
    ASSERT_EQ(package_watts.size(), 1U);
    rows.push_back({"package", package_watts[0].value, monitor.package});
    // The two workloads' UIDs, and root (tolvane-top itself, the servers):
    // all three run through the whole window. UIDs of other processes on
    // the machine may come and go within it and are not compared.
    for (const uid_t uid : {kLightUid, kHeavyUid, uid_t{0}}) {
        const auto p = prometheus_uid_watts.find(uid);
        const auto m = monitor.uids.find(uid);
        ASSERT_NE(m, monitor.uids.end()) << "the monitor charged nothing to UID " << uid;
        rows.push_back(
            {"uid " + std::to_string(uid),
             p == prometheus_uid_watts.end() ? std::nullopt : std::optional<double>(p->second),
             m->second});
    }
    // Each workload's cgroup holds its UID's processes and nothing else, so
    // it is charged what the UID is: the recorded service and container
    // watts against the JSON's watts of the UID, under the name the info
    // series gives the cgroup.
    struct CgroupRow {
        const std::vector<Series>& recorded;
        std::string cgroup;
        std::string name;
        uid_t uid;
    };
    const CgroupRow cgroup_rows[] = {
        {service_watts, service_cgroup(), kServiceCgroup, kLightUid},
        {container_watts, container_cgroup(), kContainerId.substr(0, 12), kHeavyUid},
    };
    for (const CgroupRow& c : cgroup_rows) {
        std::optional<double> watts;
        for (const Series& s : c.recorded) {
            const auto cgroup = s.labels.find("cgroup");
            if (cgroup == s.labels.end() || cgroup->second != c.cgroup) continue;
            EXPECT_FALSE(watts.has_value()) << "two series for " << c.cgroup;
            const auto name = s.labels.find("name");
            EXPECT_TRUE(name != s.labels.end() && name->second == c.name)
                << c.cgroup << " is not named " << c.name;
            watts = s.value;
        }
        rows.push_back({c.cgroup, watts, monitor.uids.at(c.uid)});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (!row.prometheus.has_value()) {
            ADD_FAILURE() << "no series in Prometheus";
            continue;
        }
        const double tolerance = tolerance_watts(row.monitor);
        std::printf(
            "[ figures  ] %-8s prometheus %.4f W, monitor %.4f W, difference %+.4f W "
            "(%+.2f %%), tolerance %.4f W\n",
            row.what.c_str(), *row.prometheus, row.monitor.watts(),
            *row.prometheus - row.monitor.watts(),
            100 * (*row.prometheus - row.monitor.watts()) / row.monitor.watts(), tolerance);
        EXPECT_GT(row.monitor.watts(), 0.01);
        EXPECT_NEAR(*row.prometheus, row.monitor.watts(), tolerance);
    }
    // The counter the test advances is the truth for the package.
    EXPECT_NEAR(monitor.package.watts(), kPackageWatts, 0.1);
}

}  // namespace
}  // namespace tolvane::test
