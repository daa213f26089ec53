#include "platform/linux/ClipboardDataControl.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/ServedSelection.h"
#include "platform/linux/WaylandProtocols.h"

namespace quorvel::platform {

namespace {

constexpr auto READ_WAIT = std::chrono::seconds(2);

// The text types we serve, and prefer in this order when reading: GTK and Qt ask for the first,
// XWayland's bridge for the X11 names.
constexpr std::array<std::string_view, 5> TEXT_TYPES = {"text/plain;charset=utf-8", "UTF8_STRING",
                                                        "text/plain", "TEXT", "STRING"};

// One source serves one selection; the compositor cancels it when another client's replaces it.
struct Source {
    std::shared_ptr<ServedSelection> served;
    std::uint64_t generation;
    std::string text;
    wl_proxy* proxy = nullptr;
};

// A slow reader must not hold the connection's thread, so each fetch is written on its own.
void send_text(void* data, wl_proxy* /*source*/, const char* /*mime_type*/, int32_t fd) {
    auto* source = static_cast<Source*>(data);
    std::thread([text = source->text, fd] {
        std::string_view rest(text);
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            rest.remove_prefix(static_cast<size_t>(n));
        }
        ::close(fd);
    }).detach();
    source->served->note_fetch(source->generation);
}

void cancel_source(void* data, wl_proxy* /*source*/) {
    auto* source = static_cast<Source*>(data);
    wayland::data_control_source_destroy(source->proxy);
    delete source;
}

const wayland::DataControlSourceListener SOURCE_LISTENER = {send_text, cancel_source};

}  // namespace

// Lives on the connection's thread: every member but `served` is touched only in work given to
// the connection.
struct ClipboardDataControl::Device {
    std::shared_ptr<WaylandConnection> connection;
    // Shared with the selection callbacks, which run on the connection's thread.
    std::shared_ptr<ServedSelection> served = std::make_shared<ServedSelection>();
    wl_proxy* proxy = nullptr;
    bool finished = false;
    // Offers the compositor announced, with their types, until a newer one replaces them.
    std::map<wl_proxy*, std::vector<std::string>> offers;
    wl_proxy* selection = nullptr;
    wl_proxy* primary = nullptr;

    void forget(wl_proxy* offer) {
        if (!offer) return;
        offers.erase(offer);
        wayland::data_control_offer_destroy(offer);
    }

    wl_proxy* make_source(const std::string& text, std::uint64_t generation) {
        auto* source = new Source{served, generation, text};
        source->proxy = wayland::data_control_create_source(connection->data_control_manager());
        wayland::add_listener(source->proxy, &SOURCE_LISTENER, source);
        for (auto type : TEXT_TYPES) {
            wayland::data_control_source_offer(source->proxy, std::string(type).c_str());
        }
        return source->proxy;
    }
};

namespace {

using Device = ClipboardDataControl::Device;

const wayland::DataControlOfferListener OFFER_LISTENER = {
    [](void* data, wl_proxy* offer, const char* type) {
        static_cast<Device*>(data)->offers[offer].emplace_back(type);
    }};

const wayland::DataControlDeviceListener DEVICE_LISTENER = {
    [](void* data, wl_proxy*, wl_proxy* offer) {
        auto* device = static_cast<Device*>(data);
        device->offers[offer];
        wayland::add_listener(offer, &OFFER_LISTENER, device);
    },
    [](void* data, wl_proxy*, wl_proxy* offer) {
        auto* device = static_cast<Device*>(data);
        if (device->selection != offer) device->forget(device->selection);
        device->selection = offer;
    },
    [](void* data, wl_proxy*) { static_cast<Device*>(data)->finished = true; },
    [](void* data, wl_proxy*, wl_proxy* offer) {
        auto* device = static_cast<Device*>(data);
        if (device->primary != offer) device->forget(device->primary);
        device->primary = offer;
    },
};

// Reads a pipe to its end, waiting at most READ_WAIT in all.
Result<std::string> read_all(int fd) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + READ_WAIT;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return fail("the clipboard's owner did not hand over its text within 2 s");
        }
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string("reading the clipboard: ") + std::strerror(errno));
        if (n == 0) return ok(std::move(out));
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

Result<std::shared_ptr<ClipboardDataControl>> ClipboardDataControl::open(
    const std::shared_ptr<WaylandConnection>& connection) {
    if (!connection->data_control_manager() || !connection->seat()) {
        return fail("the compositor offers no data-control clipboard");
    }
    auto device = std::make_shared<Device>();
    device->connection = connection;
    auto made = connection->run([device] {
        auto* c = device->connection.get();
        device->proxy = wayland::data_control_get_device(c->data_control_manager(), c->seat());
        wayland::add_listener(device->proxy, &DEVICE_LISTENER, device.get());
    });
    if (!made) return fail(made.error());
    // The current selection arrives as the device's first events.
    if (auto synced = connection->sync(); !synced) return fail(synced.error());
    return ok(std::shared_ptr<ClipboardDataControl>(new ClipboardDataControl(std::move(device))));
}

ClipboardDataControl::~ClipboardDataControl() {
    // The device's events name it, so it goes on the connection's thread before it is freed.
    (void)m_device->connection->run([device = m_device] {
        for (auto& [offer, types] : device->offers) wayland::data_control_offer_destroy(offer);
        device->offers.clear();
        if (device->proxy) wayland::data_control_device_destroy(device->proxy);
        device->proxy = nullptr;
    });
}

Status ClipboardDataControl::write_text(const std::string& text, Selection where) {
    const std::uint64_t generation = m_device->served->begin_write();
    auto set = m_device->connection->run([device = m_device, text, where, generation] {
        if (device->finished) return;
        wayland::data_control_set_selection(device->proxy, device->make_source(text, generation));
        // Terminals paste the primary selection; version 1 managers have none.
        if (where == Selection::ClipboardAndPrimary && wl_proxy_get_version(device->proxy) >= 2) {
            wayland::data_control_set_primary_selection(device->proxy,
                                                        device->make_source(text, generation));
        }
    });
    if (!set) return set;
    // Once the compositor has answered, the selection event for our source is in, so a read
    // right after this reads our text.
    return m_device->connection->sync();
}

Result<std::string> ClipboardDataControl::read_text() {
    struct Asked {
        int fd = -1;
        std::string error;
    };
    auto asked = std::make_shared<Asked>();
    m_device->served->set_reading_back(true);
    auto sent = m_device->connection->run([device = m_device, asked] {
        const auto found = device->offers.find(device->selection);
        if (device->finished || !device->selection || found == device->offers.end()) {
            asked->error = "clipboard holds no text";
            return;
        }
        const auto& types = found->second;
        const auto type =
            std::find_first_of(TEXT_TYPES.begin(), TEXT_TYPES.end(), types.begin(), types.end());
        if (type == TEXT_TYPES.end()) {
            asked->error = "clipboard holds no text";
            return;
        }
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            asked->error = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        wayland::data_control_offer_receive(device->selection, std::string(*type).c_str(), fds[1]);
        ::close(fds[1]);
        asked->fd = fds[0];
    });
    // A timed-out request may still be answered later: `asked` is read only once it ran.
    Result<std::string> text = fail("clipboard holds no text");
    if (!sent) {
        text = fail(sent.error());
    } else if (asked->fd >= 0) {
        text = read_all(asked->fd);
        ::close(asked->fd);
    } else {
        text = fail(asked->error);
    }
    m_device->served->set_reading_back(false);
    return text;
}

std::uint64_t ClipboardDataControl::fetches() {
    return m_device->served->fetches();
}

bool ClipboardDataControl::wait_for_fetch(std::uint64_t seen, std::chrono::milliseconds limit) {
    return m_device->served->wait_for_fetch(seen, limit);
}

}  // namespace quorvel::platform
