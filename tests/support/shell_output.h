// What a shell command prints, for tests that drive the rig's tools (pactl, dbus-send, ...).
// Thread contract: any thread.
#pragma once

#include <cstdio>
#include <string>

namespace quorvel::testing {

// Everything the command prints on stdout, trailing line feeds removed.
inline std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, pipe)) out += buf;
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The last line the command prints, without its line end.
inline std::string last_line_of(const std::string& command) {
    std::string out = output_of(command);
    if (const auto end = out.rfind('\n'); end != std::string::npos) out.erase(0, end + 1);
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
}

}  // namespace quorvel::testing
