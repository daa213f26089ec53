// The tray icon and its menu on Ayatana AppIndicator: the embedded symbolic icon, which hosts draw
// in the panel's text colour, checked together with the template image it is drawn like.
// Thread contract: tray_template_png from any thread; TrayAyatana on the main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/Shell.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace quorvel::platform {

// The tray's template image checked to be a 65 x 44 8-bit RGBA PNG; its PNG bytes.
// Fails with "tray template image".
Result<std::string> tray_template_png(const std::string& png);

// The folder in the user's runtime folder that the icon image is written to; the shell removes
// it when its loop ends.
std::filesystem::path tray_icon_dir();

// The icon's name in that folder. The "-symbolic" ending makes GTK-based hosts recolour it to the
// panel's foreground; KDE recolours its ColorScheme-Text class.
inline constexpr const char* TRAY_ICON_NAME = "quorvel-tray-symbolic";

class TrayAyatana {
public:
    TrayAyatana() = default;
    ~TrayAyatana();
    TrayAyatana(const TrayAyatana&) = delete;
    TrayAyatana& operator=(const TrayAyatana&) = delete;

    // Shows the icon with these items, replacing an earlier one; on_item gets the chosen id.
    Status build(const std::vector<TrayItem>& items,
                 std::function<void(const std::string& id)> on_item);
    // The label of item `id` and the icon's title; ignored before build or for an unknown id.
    void set_status(const std::string& id, const std::string& text);

private:
    AppIndicator* m_indicator = nullptr;
    std::map<std::string, GtkWidget*> m_items;
    std::function<void(const std::string&)> m_on_item;
};

}  // namespace quorvel::platform
