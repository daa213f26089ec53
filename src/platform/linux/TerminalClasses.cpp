/*
 * Recognises terminal emulators by looking up a window's lower-cased name in a fixed list. A
 * window can have several names, and names_a_terminal tries them in turn through is_terminal_class
 * until one matches.
 */
#include "platform/linux/TerminalClasses.h"

#include <algorithm>
#include <cctype>

namespace quorvel::platform {

// Compares whole names: "XTerm" becomes "xterm" and matches, while "xterm-256color" does not.
bool is_terminal_class(std::string_view window_class) {
    std::string lower(window_class);
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which bytes above 0x7F would be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Entries must be in lower case, since only the argument is converted. Short ones such as "st"
    // are why the match is on the whole name: as a prefix it would also take in "steam". An
    // application known by a reverse-domain id needs that id as an entry of its own, as
    // "org.wezfurlong.wezterm" has beside "wezterm".
    static constexpr std::string_view TERMINALS[] = {"xterm",
                                                     "uxterm",
                                                     "urxvt",
                                                     "rxvt",
                                                     "gnome-terminal",
                                                     "konsole",
                                                     "xfce4-terminal",
                                                     "terminator",
                                                     "tilix",
                                                     "kitty",
                                                     "alacritty",
                                                     "st-256color",
                                                     "st",
                                                     "lxterminal",
                                                     "qterminal",
                                                     "mate-terminal",
                                                     "terminology",
                                                     "wezterm",
                                                     "org.wezfurlong.wezterm",
                                                     "foot",
                                                     "sakura",
                                                     "guake",
                                                     "tilda",
                                                     "yakuake",
                                                     "cool-retro-term",
                                                     "eterm",
                                                     "aterm",
                                                     "x-terminal-emulator",
                                                     "gnome-terminal-server",
                                                     "org.gnome.console",
                                                     "kgx",
                                                     "ptyxis",
                                                     "blackbox"};
    return std::find(std::begin(TERMINALS), std::end(TERMINALS), lower) != std::end(TERMINALS);
}

// One match is enough, so an X11 window counts by either its class or its instance. An empty list
// gives false: a window whose names could not be learned is treated as no terminal.
bool names_a_terminal(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return is_terminal_class(name); });
}

}  // namespace quorvel::platform
