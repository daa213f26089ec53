// Several quorvel-engine processes sharing one fresh PostgreSQL database, behind HAProxy running
// the shipped deploy/haproxy.cfg with their addresses in its environment; all on loopback. For
// the scale suite and benchmark.
// Thread contract: a cluster belongs to the thread that made it; health() and the address
// functions may be called from any thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine_rig.h"
#include "support/shell_output.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quorvel::testing {

inline std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What psql prints for `sql` on `url`: unaligned rows, one a line.
inline std::string psql(const std::string& url, const std::string& sql) {
    return output_of("psql -X -q -tA " + shell_quoted(url) + " -c " + shell_quoted(sql) + " 2>&1");
}

// A database of its own on the rig's PostgreSQL ($RIG_PG_URL), dropped afterwards; empty `url`
// when the rig has none.
class ScratchDatabase {
public:
    ScratchDatabase() {
        const char* rig = std::getenv("RIG_PG_URL");
        if (rig == nullptr) return;
        m_admin = rig;
        const auto slash = m_admin.rfind('/');
        m_name = "scale_" + std::to_string(::getpid()) + "_" + std::to_string(++counter());
        (void)psql(m_admin, "DROP DATABASE IF EXISTS " + m_name);
        if (!psql(m_admin, "CREATE DATABASE " + m_name).empty()) return;
        url = m_admin.substr(0, slash + 1) + m_name;
    }
    ~ScratchDatabase() {
        if (!url.empty())
            (void)psql(m_admin, "DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)");
    }
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    std::string query(const std::string& sql) const { return psql(url, sql); }

    std::string url;

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string m_admin;
    std::string m_name;
};

// A child process whose stderr goes to `log`; it goes with the suite however the suite ends.
inline pid_t spawn(std::vector<std::string> args, const std::string& log,
                   const std::vector<std::string>& environment = {}) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        ::dup2(fd, STDERR_FILENO);
        ::dup2(fd, STDOUT_FILENO);
    }
    for (const auto& pair : environment) ::putenv(const_cast<char*>(pair.c_str()));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// One engine instance on a fixed loopback port, restartable on that port.
class EngineInstance {
public:
    EngineInstance(std::string database, std::string log, std::vector<std::string> extra)
        : m_database(std::move(database)),
          m_extra(std::move(extra)),
          port(free_loopback_port()),
          log_path(std::move(log)) {}
    ~EngineInstance() { kill(SIGKILL); }
    EngineInstance(const EngineInstance&) = delete;
    EngineInstance& operator=(const EngineInstance&) = delete;

    void start() {
        std::vector<std::string> args{QUORVEL_ENGINE_BINARY, "serve",   "--listen", address(),
                                      "--database",          m_database};
        args.insert(args.end(), m_extra.begin(), m_extra.end());
        pid = spawn(args, log_path);
    }
    // Sends `signal` and waits for the process to end; true when it exited with status 0.
    bool kill(int signal) {
        if (pid <= 0) return false;
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // The HTTP status /health answers, 0 when nothing answers.
    int health() const {
        return std::atoi(output_of("curl -s -o /dev/null -w '%{http_code}' --max-time 5 " +
                                   base_url() + "/health")
                             .c_str());
    }
    // False as soon as the process has ended, e.g. refused by the database.
    bool wait_healthy() {
        bool ended = false;
        wait_until(
            [&] {
                ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
                return ended || health() == 200;
            },
            std::chrono::seconds(30));
        if (ended) pid = -1;
        return !ended && health() == 200;
    }
    std::string log() const { return read_file(log_path); }

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    std::string base_url() const { return "http://" + address(); }

    const std::string m_database;
    const std::vector<std::string> m_extra;
    const unsigned short port;
    const std::string log_path;
    pid_t pid = -1;
};

// HAProxy with deploy/haproxy.cfg exactly as shipped, the instances' addresses in its
// environment. A global section of the test's own stands in for Debian's, with a stats socket
// to read the instances' states from.
class Balancer {
public:
    Balancer(const std::vector<const EngineInstance*>& instances, const std::string& dir)
        : port(free_loopback_port()),
          log_path(dir + "/haproxy.log"),
          m_socket(dir + "/admin.sock") {
        const std::string global = dir + "/global.cfg";
        write_file(global, "global\n    stats socket " + m_socket + " mode 600 level admin\n");
        std::vector<std::string> environment{"QUORVEL_LISTEN=" + address()};
        for (std::size_t i = 0; i < instances.size(); ++i) {
            environment.push_back("QUORVEL_ENGINE_" + std::to_string(i + 1) + "=" +
                                  instances[i]->address());
        }
        pid =
            spawn({"haproxy", "-db", "-f", global, "-f", QUORVEL_SOURCE_DIR "/deploy/haproxy.cfg"},
                  log_path, environment);
    }
    ~Balancer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    Balancer(const Balancer&) = delete;
    Balancer& operator=(const Balancer&) = delete;

    // What the stats socket answers to `command`; empty when it cannot be reached.
    std::string admin(const std::string& command) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        m_socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
        std::string out;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::write(fd, (command + "\n").data(), command.size() + 1) > 0) {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
        }
        ::close(fd);
        return out;
    }
    // The state HAProxy gives instance `number` (1-based): "UP", "DOWN", "UP 1/2", ...
    std::string state(int number) const {
        const std::string stats = admin("show stat");
        const std::string row = "quorvel_engines,engine" + std::to_string(number) + ",";
        const auto at = stats.find(row);
        if (at == std::string::npos) return {};
        const std::string line = stats.substr(at, stats.find('\n', at) - at);
        // "status" is the 18th field of a row.
        std::size_t from = 0;
        for (int field = 0; field < 17 && from != std::string::npos; ++field) {
            from = line.find(',', from);
            if (from != std::string::npos) ++from;
        }
        if (from == std::string::npos) return {};
        return line.substr(from, line.find(',', from) - from);
    }
    bool wait_state(int number, const std::string& wanted) const {
        return wait_until([&] { return state(number) == wanted; }, std::chrono::seconds(30));
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    std::string base_url() const { return "http://" + address(); }

    unsigned short port;
    std::string log_path;
    pid_t pid = -1;

private:
    std::string m_socket;
};

inline bool haproxy_installed() {
    return std::system("command -v haproxy >/dev/null 2>&1") == 0;
}

}  // namespace quorvel::testing
