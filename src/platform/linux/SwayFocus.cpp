/*
 * Asks sway for its window tree or its outputs and picks the focused entry out of the JSON reply.
 * The member queries go through one kept connection that is opened on the first call and replaced
 * after a failed exchange. The parsing functions work on the reply's text alone, so they need no
 * running sway. A failed request and a reply without a focused entry both end in the same empty
 * result.
 */
#include "platform/linux/SwayFocus.h"

#include <nlohmann/json.hpp>

#include "platform/linux/SwayIpc.h"

namespace quorvel::platform {
namespace {

using nlohmann::json;

// Searches depth first, tiled children before floating ones, and returns null when nothing has the
// focus. The result points into the caller's tree, so the parsed root must outlive it.
const json* focused_node(const json& node) {
    if (node.value("focused", false)) return &node;
    for (const char* children : {"nodes", "floating_nodes"}) {
        const auto found = node.find(children);
        if (found == node.end() || !found->is_array()) continue;
        for (const auto& child : *found) {
            if (const json* hit = focused_node(child)) return hit;
        }
    }
    return nullptr;
}

// Skips a missing key, a null and an empty string alike; sway gives app_id as null for an XWayland
// window.
void add_text(std::vector<std::string>& names, const json& object, const char* key) {
    const auto value = object.find(key);
    if (value != object.end() && value->is_string() && !value->get<std::string>().empty())
        names.push_back(value->get<std::string>());
}

}  // namespace

std::vector<std::string> sway_focused_window_names(const std::string& tree) {
    // With exceptions turned off, text that does not parse becomes a discarded value, which is no
    // object and so ends in the empty list below.
    const json root = json::parse(tree, nullptr, false);
    if (!root.is_object()) return {};
    const json* node = focused_node(root);
    // A focused workspace or output is no window: nothing there to paste into.
    if (node == nullptr ||
        (node->value("type", "") != "con" && node->value("type", "") != "floating_con"))
        return {};
    std::vector<std::string> names;
    add_text(names, *node, "app_id");
    // An X11 window of class "XTerm" and instance "xterm" yields both names, in that order.
    if (const auto x11 = node->find("window_properties"); x11 != node->end() && x11->is_object()) {
        add_text(names, *x11, "class");
        add_text(names, *x11, "instance");
    }
    return names;
}

std::optional<SwayRect> sway_focused_output(const std::string& outputs) {
    const json list = json::parse(outputs, nullptr, false);
    if (!list.is_array()) return std::nullopt;
    for (const auto& output : list) {
        if (!output.is_object() || !output.value("focused", false)) continue;
        const auto rect = output.find("rect");
        if (rect == output.end() || !rect->is_object()) return std::nullopt;
        return SwayRect{rect->value("x", 0), rect->value("y", 0), rect->value("width", 0),
                        rect->value("height", 0)};
    }
    return std::nullopt;
}

SwayFocus::SwayFocus(std::string socket_path) : m_socket_path(std::move(socket_path)) {}

SwayFocus::~SwayFocus() = default;

Result<std::string> SwayFocus::request(SwayMessage type) {
    // Held for the whole exchange, so that one caller cannot read the reply meant for another.
    std::lock_guard lock(m_mutex);
    // Twice at most: the kept connection may have been closed by a sway that reloaded.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_ipc) {
            auto ipc = SwayIpc::connect(m_socket_path);
            if (!ipc) return fail(ipc.error());
            m_ipc = std::move(*ipc);
        }
        auto reply = m_ipc->request(type, "");
        if (reply) return reply;
        // Dropping the connection makes the next attempt, or the next call, connect afresh, and a
        // late reply cannot be taken for the answer to a later request.
        m_ipc.reset();
    }
    return fail("sway did not answer");
}

std::vector<std::string> SwayFocus::window_names() {
    auto tree = request(SwayMessage::GetTree);
    return tree ? sway_focused_window_names(*tree) : std::vector<std::string>{};
}

std::optional<SwayRect> SwayFocus::output() {
    auto outputs = request(SwayMessage::GetOutputs);
    return outputs ? sway_focused_output(*outputs) : std::nullopt;
}

}  // namespace quorvel::platform
