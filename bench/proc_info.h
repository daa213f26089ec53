// What /proc tells the desktop benchmarks about a process: its memory, name and parent.
#pragma once

#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel::bench {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string proc_file(pid_t pid, const char* name) {
    return read_text("/proc/" + std::to_string(pid) + "/" + name);
}

// Proportional set size of one process in KiB (0 when unreadable).
inline long pss_kib(pid_t pid) {
    std::istringstream rollup(proc_file(pid, "smaps_rollup"));
    for (std::string line; std::getline(rollup, line);) {
        if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
    }
    return 0;
}

// Where a process's PSS goes, in KiB, by what it maps: `group_of` names the group of a mapping's
// path ("" for anonymous memory).
template <typename GroupOf>
void add_pss_by_group(pid_t pid, GroupOf group_of, std::map<std::string, long>& out) {
    std::istringstream smaps(proc_file(pid, "smaps"));
    std::string group;
    for (std::string line; std::getline(smaps, line);) {
        if (line.empty()) continue;
        // A mapping's header: range, permissions, offset, device, inode, then its path if any.
        if (std::isxdigit(static_cast<unsigned char>(line[0])) != 0 &&
            line.find(':') > line.find(' ')) {
            std::istringstream header(line);
            std::string field;
            for (int i = 0; i < 5; ++i) header >> field;
            std::string path;
            std::getline(header >> std::ws, path);
            group = group_of(path);
        } else if (line.rfind("Pss:", 0) == 0) {
            out[group] += std::stol(line.substr(4));
        }
    }
}

inline std::string process_name(pid_t pid) {
    std::string comm = proc_file(pid, "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

inline std::vector<pid_t> all_pids() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            out.push_back(std::stoi(name));
    }
    return out;
}

// 0 when the process has gone.
inline pid_t parent_of(pid_t pid) {
    const std::string stat = proc_file(pid, "stat");
    // The name in parentheses may hold spaces; the fields after it do not.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream rest(stat.substr(paren + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

}  // namespace quorvel::bench
