/*
 * Puts an icon with a menu in the tray. The build step checks the embedded template PNG, writes
 * the embedded SVG to a folder of this process, points a new indicator at it and attaches a GTK
 * menu. Each menu entry carries its id, which goes to the stored callback when the entry is
 * chosen. The map from ids to entries lets set_status relabel an item later, so it has no effect
 * until build has filled it.
 */
#include "platform/linux/TrayAyatana.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/PageAssetsGResource.h"

namespace quorvel::platform {

namespace {
// The PNG's chunks are whole and end with IEND exactly at the end of the bytes: the decoder
// below quietly accepts a file cut short.
bool png_chunks_complete(const std::string& png) {
    static constexpr std::string_view SIGNATURE = "\x89PNG\r\n\x1a\n";
    if (png.compare(0, SIGNATURE.size(), SIGNATURE) != 0) return false;
    std::size_t at = SIGNATURE.size();
    // A chunk takes at least 12 bytes: length, type and checksum, 4 each. The condition also keeps
    // the subtraction below from going under zero.
    while (at + 12 <= png.size()) {
        const auto byte = [&](std::size_t i) {
            return static_cast<uint32_t>(static_cast<unsigned char>(png[i]));
        };
        // Big-endian: the bytes 00 00 00 0D give 13, so a first chunk at offset 8 is followed by
        // the next at 8 + 12 + 13 = 33.
        const uint32_t length =
            byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        const std::string type = png.substr(at + 4, 4);
        // Compared with what is left, not added to the offset, so that a huge length cannot wrap
        // where size_t has 32 bits.
        if (length > png.size() - at - 12) return false;
        at += 12 + length;
        if (type == "IEND") return at == png.size();
    }
    return false;
}
}  // namespace

Result<std::string> tray_template_png(const std::string& png) {
    if (!png_chunks_complete(png)) return fail("tray template image");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return fail("tray template image");
    const bool decoded =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns the pixbuf, so the checks below must be done before the loader is released.
    GdkPixbuf* pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    const bool fits = pixbuf != nullptr && gdk_pixbuf_get_width(pixbuf) == 65 &&
                      gdk_pixbuf_get_height(pixbuf) == 44 && gdk_pixbuf_get_has_alpha(pixbuf) &&
                      gdk_pixbuf_get_n_channels(pixbuf) == 4 &&
                      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8;
    // A loader must be closed before its last reference goes, or GdkPixbuf warns; closing it a
    // second time does no harm.
    if (!decoded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (!fits) return fail("tray template image");
    return ok(png);
}

// The process id keeps two running instances apart: process 1234 uses "com.quorvel.app-1234".
std::filesystem::path tray_icon_dir() {
    return std::filesystem::path(g_get_user_runtime_dir()) /
           ("com.quorvel.app-" + std::to_string(::getpid()));
}

TrayAyatana::~TrayAyatana() {
    if (m_indicator != nullptr) g_object_unref(m_indicator);
}

Status TrayAyatana::build(const std::vector<TrayItem>& items,
                          std::function<void(const std::string& id)> on_item) {
    // The PNG is only checked here; the SVG is what gets shown. These checks and the file write
    // come before the old indicator is touched, so a failure in them leaves an earlier icon in
    // place.
    auto png = tray_template_png(embedded_tray_template());
    if (!png) return fail(png.error());
    const std::string svg = embedded_tray_symbolic();
    if (svg.empty()) return fail("tray symbolic icon");
    // The indicator takes icons by name from a folder, so the image goes to the runtime folder.
    const std::filesystem::path dir = tray_icon_dir();
    std::error_code ec;
    // The error code is not looked at: a folder that could not be made shows up as a failed write
    // below.
    std::filesystem::create_directories(dir, ec);
    {
        // The block closes the stream, so the file is complete before the indicator is told to
        // look for it.
        std::ofstream out(dir / (std::string(TRAY_ICON_NAME) + ".svg"),
                          std::ios::binary | std::ios::trunc);
        out.write(svg.data(), static_cast<std::streamsize>(svg.size()));
        if (!out) return fail("failed to write the tray icon to " + dir.string());
    }
    if (m_indicator != nullptr) {
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(m_indicator);
        m_indicator = nullptr;
    }
    m_indicator = app_indicator_new_with_path(
        "com.quorvel.app", TRAY_ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (m_indicator == nullptr) return fail("failed to create the tray icon");
    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return fail("failed to create the tray menu");
    // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    const auto on_activate = +[](GtkMenuItem* entry, gpointer data) {
        auto* tray = static_cast<TrayAyatana*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "quorvel-id"));
        if (tray->m_on_item && id != nullptr) tray->m_on_item(id);
    };
    // The old pointers belong to the former menu and must not be relabelled any more.
    m_items.clear();
    for (const auto& item : items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        if (entry == nullptr) return fail("failed to create the tray menu item " + item.id);
        gtk_widget_set_sensitive(entry, item.enabled);
        // The entry owns its copy of the id, freed along with it, because the item list may be
        // gone once build returns.
        g_object_set_data_full(G_OBJECT(entry), "quorvel-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(on_activate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
        // With a duplicate id both entries are shown and report it, but set_status reaches only
        // the later one.
        m_items[item.id] = entry;
    }
    m_on_item = std::move(on_item);
    app_indicator_set_menu(m_indicator, GTK_MENU(menu));
    // A new indicator starts out passive; it is made visible last, when its menu is in place.
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    return ok();
}

void TrayAyatana::set_status(const std::string& id, const std::string& text) {
    const auto it = m_items.find(id);
    if (m_indicator == nullptr || it == m_items.end()) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    app_indicator_set_title(m_indicator, text.c_str());
}

}  // namespace quorvel::platform
