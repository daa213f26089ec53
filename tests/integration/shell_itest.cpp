// The GTK window shell against a real X server and real WebKitGTK pages: windows and their X11
// flags, the page bridge through bridge.js, page assets, events, click-through and close handling.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "overlays/placement.h"
#include "platform/linux/PageAssetsGResource.h"
#include "platform/linux/TrayAyatana.h"
#include "shell/config.h"
#include "shell_rig.h"

namespace quorvel::testing {
namespace {

// Reads the whole log again on each call, so it can be polled while pages are still writing. The
// match is a plain substring: whatever stands before or after the text on its line does not
// matter.
bool log_has(const ShellRig& rig, const std::string& line) {
    return read_file(rig.dir.path() / "debug.log").find(line) != std::string::npos;
}

// Works in two passes over window_definitions: the first notes the X id of each window while all
// are still unmapped, the second checks what the server and the window manager hold once they are
// shown. ids[i] belongs to defs[i], so both loops must keep the same order.
TEST(ShellWindows, FourWindowsStartHiddenWithTheirSizesAndFlags) {
    ShellRig rig;
    ASSERT_TRUE(rig.drive([](ShellRig& r) {
        XConn x;
        ASSERT_NE(x.d, nullptr);
        const auto& defs = window_definitions();
        std::vector<Window> ids;
        for (const auto& def : defs) {
            const Window id = r.on_main([&] { return r.shell->x11_window(def.label); });
            ASSERT_NE(id, 0u) << def.label;
            // The role must lead to exactly this one window: a second window with the same role
            // fails the comparison as much as a missing one.
            EXPECT_EQ(x.windows_with_role(def.label), std::vector<Window>{id}) << def.label;
            EXPECT_EQ(x.attributes(id).map_state, IsUnmapped) << def.label << " starts hidden";
            ids.push_back(id);
        }
        r.on_main([&] {
            for (const auto& def : defs) (void)r.shell->show_window(def.label);
        });
        for (std::size_t i = 0; i < defs.size(); ++i) {
            const auto& def = defs[i];
            const Window id = ids[i];
            // Mapping is asynchronous, so a show call that has returned proves nothing yet. Size,
            // states and hints are read only once the server reports the window viewable.
            ASSERT_TRUE(wait_until([&] { return x.viewable(id); })) << def.label;
            const auto attrs = x.attributes(id);
            EXPECT_EQ(attrs.width, def.width) << def.label;
            EXPECT_EQ(attrs.height, def.height) << def.label;
            EXPECT_EQ(x.text(id, "WM_NAME"), "Quorvel") << def.label;
            EXPECT_EQ(x.has_state(id, "_NET_WM_STATE_ABOVE"), def.always_on_top) << def.label;
            EXPECT_EQ(x.has_state(id, "_NET_WM_STATE_SKIP_TASKBAR"), def.skip_taskbar) << def.label;

            // Motif hints: flags, functions, decorations; no property means decorated.
            const auto motif = x.cardinals(id, "_MOTIF_WM_HINTS");
            // Bit 2 of the flags says that the decorations field, motif[2], counts. So {2, 0, 0}
            // is undecorated, while {2, 0, 1}, {1, 0, 0} and an empty list all mean decorated. The
            // size test comes first because the other two index the list.
            const bool decorated = motif.size() < 3 || !(motif[0] & 2) || motif[2] != 0;
            EXPECT_EQ(decorated, def.decorations) << def.label;

            XWMHints* hints = XGetWMHints(x.d, id);
            ASSERT_NE(hints, nullptr);
            // The input field has a meaning only when InputHint is set in flags. A window that
            // leaves the flag out counts as not focusable here, so a focusable one has to state
            // it.
            EXPECT_EQ((hints->flags & InputHint) && hints->input, def.focusable) << def.label;
            XFree(hints);

            XSizeHints size{};
            long supplied = 0;
            XGetWMNormalHints(x.d, id, &size, &supplied);
            // X11 has no "resizable" flag: a window of fixed size states equal minimum and maximum
            // sizes. If the property is missing, size stays zeroed, neither flag is set and the
            // window counts as resizable.
            const bool fixed = (size.flags & PMinSize) && (size.flags & PMaxSize) &&
                               size.min_width == size.max_width &&
                               size.min_height == size.max_height;
            EXPECT_EQ(fixed, !def.resizable) << def.label;

            // A 32-bit depth is what gives a window an alpha channel. The check runs only under a
            // compositor, since without one there is nothing to blend a see-through window with
            // the desktop.
            if (x.composited()) {
                EXPECT_EQ(attrs.depth == 32, def.transparent) << def.label << " alpha visual";
            }
        }
    }));
}

// The rights are set while the button is still hidden, so the window manager finds the type and
// the states in place when it maps the window. The checks then read the properties back from the
// server instead of asking the shell.
TEST(ShellWindows, OverlayRightsKeepTheButtonAboveOnEveryDesktopWithoutFocus) {
    ShellRig rig;
    ASSERT_TRUE(rig.drive([](ShellRig& r) {
        XConn x;
        const Window mic = r.on_main([&] {
            EXPECT_TRUE(r.shell->set_overlay_rights("mic"));
            EXPECT_TRUE(r.shell->show_window("mic"));
            return r.shell->x11_window("mic");
        });
        ASSERT_TRUE(wait_until([&] { return x.viewable(mic); }));
        for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
                                  "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
            EXPECT_TRUE(x.has_state(mic, state)) << state;
        }
        // All 32 bits set is the EWMH value for "on all desktops"; a smaller number would tie the
        // button to one desktop even with the sticky state present.
        EXPECT_EQ(x.cardinals(mic, "_NET_WM_DESKTOP"), std::vector<long>{0xFFFFFFFF});
        // The property is a list of atoms in order of preference, so the first entry is the one
        // that counts. The check for an empty list protects type[0].
        const auto type = x.cardinals(mic, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        ASSERT_FALSE(type.empty());
        EXPECT_EQ(static_cast<Atom>(type[0]), x.atom("_NET_WM_WINDOW_TYPE_UTILITY"));
        XWMHints* hints = XGetWMHints(x.d, mic);
        ASSERT_NE(hints, nullptr);
        EXPECT_FALSE(hints->input) << "the button never takes keyboard focus";
        XFree(hints);

        EXPECT_FALSE(r.on_main([&] { return r.shell->set_overlay_rights("nope"); }));
    }));
}

// The test never calls the command itself: the controller page does so while it boots, and logs
// the answer. That is why the command is added to the table before drive runs, and why the test
// can only wait for the log line.
TEST(PageBridge, ControllerPageAsksForTheMicrophoneAndLogsTheAnswer) {
    ShellRig rig;
    // The controller page's call travels the real bridge, dispatcher and async runtime.
    rig.table.add<>("request_mic_permission", Execution::Asynchronous, {},
                    [](const AppHandle& app) -> CommandResult {
                        return ok(json(app.permissions().request_microphone()));
                    });
    ASSERT_TRUE(rig.drive([](ShellRig& r) {
        EXPECT_TRUE(wait_until([&] { return log_has(r, "boot mic auth: true"); }))
            << read_file(r.dir.path() / "debug.log");
    }));
}

// Stubs stand in for the commands with side effects, then each case is sent from a real page and
// its outcome compared as a whole, either {"ok": value} or {"err": text}. The quotation marks,
// dash and Arabic letters in the stubs' answers show that text comes back to the page unchanged.
TEST(PageBridge, CallsResolveWithTheResultOrRejectWithTheTextUnchanged) {
    ShellRig rig;
    // Both set_hotkey cases below pass bad arguments, one none and one the number 5. The body must
    // therefore never run, and the count is still 0 at the end.
    std::atomic<int> hotkey_bodies{0};
    rig.table.add<std::string>("set_hotkey", Execution::Synchronous, {"hotkey"},
                               [&](const AppHandle&, const std::string&) -> CommandResult {
                                   ++hotkey_bodies;
                                   return ok(json(nullptr));
                               });
    rig.table.add<>("check_update", Execution::Asynchronous, {},
                    [](const AppHandle&) -> CommandResult {
                        return ok(json{{"version", "9.9.9"}, {"notes", "«ملاحظات»"}});
                    });
    rig.table.add<>("install_update", Execution::Asynchronous, {},
                    [](const AppHandle&) -> CommandResult { return fail("disk full — «كامل»"); });

    struct Case {
        const char* window;
        const char* cmd;
        json args;
        json expected;  // {"ok": value} or {"err": text}
    };
    // The refusals cover different stages: a command that does not exist, a window that may not
    // use it, a key that is missing and a value of the wrong type. app_version appears twice to
    // show that the window decides: main gets "1.2.3", mic is refused. The settings window is
    // expected hidden and the mic window at 0,0 because no case shows or moves them.
    const std::vector<Case> cases = {
        {"settings", "log_debug", {{"msg", "from the settings page"}}, {{"ok", nullptr}}},
        {"settings",
         "check_update",
         json::object(),
         {{"ok", {{"version", "9.9.9"}, {"notes", "«ملاحظات»"}}}}},
        {"settings", "install_update", json::object(), {{"err", "disk full — «كامل»"}}},
        {"settings",
         "no_such_command",
         json::object(),
         {{"err", "command no_such_command not found"}}},
        {"settings",
         "set_hotkey",
         json::object(),
         {{"err", argument_error("set_hotkey", "hotkey", "missing required key hotkey")}}},
        {"settings",
         "set_hotkey",
         {{"hotkey", 5}},
         {{"err",
           argument_error("set_hotkey", "hotkey", "invalid type: number, expected a string")}}},
        {"main",
         "save_config",
         {{"config", json::object()}},
         {{"err", "command save_config not allowed on window main"}}},
        {"mic",
         "app_version",
         json::object(),
         {{"err", "command app_version not allowed on window mic"}}},
        {"main", "app_version", json::object(), {{"ok", "1.2.3"}}},
        {"settings", "window_is_visible", json::object(), {{"ok", false}}},
        {"mic", "window_outer_position", json::object(), {{"ok", {{"x", 0}, {"y", 0}}}}},
        {"hud",
         "window_set_ignore_cursor_events",
         json::object(),
         {{"err", argument_error("window_set_ignore_cursor_events", "ignore",
                                 "missing required key ignore")}}},
    };
    ASSERT_TRUE(rig.drive([&](ShellRig& r) {
        for (const auto& c : cases) {
            EXPECT_EQ(r.invoke(c.window, c.cmd, c.args), c.expected) << c.window << " " << c.cmd;
        }
        // The search text begins with a space, so the message has to follow something on its line.
        // It was written by the first case, which is why this check comes after the loop.
        EXPECT_TRUE(log_has(r, " from the settings page"));
    }));
    EXPECT_EQ(hotkey_bodies.load(), 0) << "a rejected call must not run the body";
}

// No call names a window: each acts on the window whose page made it. The button is moved while
// hidden and read back after mapping, so the position also has to survive the window manager's
// placement.
TEST(PageBridge, WindowOperationsActOnTheCallersOwnWindow) {
    ShellRig rig;
    ASSERT_TRUE(rig.drive([](ShellRig& r) {
        XConn x;
        const Window mic = r.on_main([&] { return r.shell->x11_window("mic"); });
        EXPECT_EQ(r.invoke("mic", "window_set_position", {{"x", 321}, {"y", 123}}),
                  json({{"ok", nullptr}}));
        EXPECT_EQ(r.invoke("mic", "window_show"), json({{"ok", nullptr}}));
        ASSERT_TRUE(wait_until([&] { return x.viewable(mic); }));
        EXPECT_EQ(r.invoke("mic", "window_outer_position"),
                  json({{"ok", {{"x", 321}, {"y", 123}}}}));
        int wx = 0;
        int wy = 0;
        Window child = 0;
        // Asks the server as well as the shell. The position in a window's attributes is relative
        // to its parent, which a window manager may have replaced by a frame; translating the
        // window's 0,0 to the root gives the true place on the screen.
        XTranslateCoordinates(x.d, mic, DefaultRootWindow(x.d), 0, 0, &wx, &wy, &child);
        EXPECT_EQ(wx, 321);
        EXPECT_EQ(wy, 123);
        EXPECT_EQ(r.invoke("mic", "window_scale_factor"), json({{"ok", 1.0}}));
        // The settings window must still be hidden after the mic page's window_show, or the call
        // would have reached more than its caller.
        EXPECT_EQ(r.invoke("settings", "window_is_visible"), json({{"ok", false}}));
        EXPECT_EQ(r.invoke("mic", "window_hide"), json({{"ok", nullptr}}));
        EXPECT_TRUE(wait_until([&] { return !x.viewable(mic); }));
    }));
}

// The window commands reject like every other command: the page's promise fails with the
// shell's text instead of resolving with it.
TEST(PageBridge, WindowShowOfAnUnknownWindowRejects) {
    ShellRig rig;
    auto permissions = page_permissions();
    // The unknown window gets the button's permissions. Without them the call would be rejected as
    // not allowed before it reached the shell, and the shell's own "window not found" text would
    // go untested.
    permissions["gone"] = permissions["mic"];
    // The mic page's calls arrive as those of a window the shell does not have.
    rig.on_command = [&rig, permissions](const std::string&, const std::string& name,
                                         const json& args, platform::Reply reply) {
        dispatch(rig.app, rig.table, "gone", name, args, reply, permissions);
    };
    ASSERT_TRUE(rig.drive([](ShellRig& r) {
        EXPECT_EQ(r.invoke("mic", "window_show"), json({{"err", "window not found: gone"}}));
        EXPECT_EQ(r.invoke("mic", "window_hide"), json({{"err", "window not found: gone"}}));
        const Window mic = r.on_main([&] { return r.shell->x11_window("mic"); });
        EXPECT_FALSE(XConn().viewable(mic)) << "no other window was shown instead";
    }));
}

// Looks assets up directly, with no window or page. An empty contains is found in any string, so
// hud.css is checked for its type alone. The lookup is by exact path: "/" does not stand for
// index.html, and a path with ".." is simply not found.
TEST(PageAssets, EmbeddedAssetsAreServedByPathAndMissingOnesAreNotFound) {
    struct Case {
        std::string path;
        std::string mime;  // empty: not found
        std::string contains;
    };
    const std::vector<Case> cases = {
        {"/index.html", "text/html", "<title>Quorvel</title>"},
        {"/settings.html", "text/html", "<html"},
        {"/bridge.js", "text/javascript", "quorvel-event"},
        {"/hud.css", "text/css", ""},
        {"/logo-mark.svg", "image/svg+xml", "<svg"},
        {"/missing.html", "", ""},
        {"/../CMakeLists.txt", "", ""},
        {"/", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto asset = platform::page_asset(c.path);
        if (c.mime.empty()) {
            ASSERT_FALSE(asset) << c.path;
            EXPECT_EQ(asset.error(), "not found: " + c.path);
            continue;
        }
        ASSERT_TRUE(asset) << c.path << ": " << asset.error();
        EXPECT_EQ(asset->mime_type, c.mime) << c.path;
        EXPECT_NE(asset->bytes.find(c.contains), std::string::npos) << c.path;
    }
}

// Each font the pages' styles name must be embedded, or the pages fall back to system fonts
// without a word: a first configure once embedded the page sources, which hold no fonts.
TEST(PageAssets, EveryFontTheStylesNameIsEmbedded) {
    // Group 1 is the path without its quotes: url("a.woff2") and url(a.woff2) both give a.woff2,
    // while a path in single quotes does not match. The raw string needs its own delimiter, re,
    // because the pattern contains a bracket followed by a quote, which would end a plain raw
    // string early.
    const std::regex font_url(R"re(url\("?([^")]+\.(woff2?|ttf|otf))"?\))re");
    std::set<std::string> fonts;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(QUORVEL_SOURCE_DIR) / "pages")) {
        if (entry.path().extension() != ".css") continue;
        // The text must stay in a named variable: the regex iterators point into it, and would
        // dangle if they were made from a temporary.
        const std::string css = read_file(entry.path());
        for (std::sregex_iterator it(css.begin(), css.end(), font_url), end; it != end; ++it)
            fonts.insert((*it)[1]);
    }
    // Without a lower bound an expression that matches nothing would let the loop below pass with
    // no font checked. The set counts a path once, however many styles name it.
    ASSERT_GE(fonts.size(), 4u) << "Poppins, Inter twice and IBM Plex Sans Arabic";
    for (const auto& font : fonts) {
        auto asset = platform::page_asset("/" + font);
        ASSERT_TRUE(asset) << font << ": " << asset.error();
        // "wOF2" is the signature of a WOFF2 file. The expression above also finds woff, ttf and
        // otf names, so a style that used one of those would fail here.
        EXPECT_EQ(asset->bytes.substr(0, 4), "wOF2") << font;
    }
}

// Makes a PNG for which only the size and the alpha channel matter: the pixels are never filled
// in, so two calls may give different bytes. The result is built from pointer and length because
// PNG data contains zero bytes. The caller must ask for a size above zero.
std::string png_of(int width, int height, bool alpha) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    std::string out(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

TEST(TrayImage, TheEmbeddedTemplateIsA65By44RgbaPngAndAnythingElseIsRefused) {
    const std::string embedded = platform::embedded_tray_template();
    EXPECT_TRUE(platform::tray_template_png(embedded));
    EXPECT_TRUE(platform::tray_template_png(png_of(65, 44, true)));
    // The last two differ from the accepted 65 by 44 image in one respect each, so they show that
    // width and alpha are both checked. The truncated one begins exactly like the real file, so
    // recognising its first bytes is not enough. All give the same error text.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"empty", std::string()},
        {"not an image", "not a png"},
        {"truncated", embedded.substr(0, embedded.size() / 2)},
        {"wrong size", png_of(64, 44, true)},
        {"no alpha", png_of(65, 44, false)},
    };
    for (const auto& [why, bad] : refused) {
        auto checked = platform::tray_template_png(bad);
        ASSERT_FALSE(checked) << why;
        EXPECT_EQ(checked.error(), "tray template image");
    }
}

// The icon the tray shows is drawn in whatever colour the panel's text has, so it shows on dark
// and light panels; a host that does not recolour gets a grey readable on both.
TEST(TrayImage, TheSymbolicIconTakesThePanelsTextColour) {
    // This case has no ShellRig, so it starts GTK itself. gtk_init_check returns false without a
    // display where gtk_init would end the process, so the case can be skipped.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs the rig's X server";
    TempDir dir;
    write_file(dir.path() / (std::string(platform::TRAY_ICON_NAME) + ".svg"),
               platform::embedded_tray_symbolic());
    // A theme object of its own, so the added search path does not reach the process's default
    // theme. The temporary directory holds just the one icon, under the name looked up below.
    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_append_search_path(theme, dir.path().c_str());
    // GTK_ICON_LOOKUP_FORCE_SIZE makes the loaded picture 64 pixels wide and high whatever size
    // the file has; the glyph check below relies on that.
    GtkIconInfo* info =
        gtk_icon_theme_lookup_icon(theme, platform::TRAY_ICON_NAME, 64, GTK_ICON_LOOKUP_FORCE_SIZE);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(gtk_icon_info_is_symbolic(info));

    // The glyph's pixels: fully covered ones must be exactly the colour asked for.
    const auto glyph = [](GdkPixbuf* p, const std::array<guchar, 3>& colour) {
        EXPECT_EQ(gdk_pixbuf_get_width(p), 64);
        EXPECT_EQ(gdk_pixbuf_get_height(p), 64);
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(p));
        const guchar* px = gdk_pixbuf_read_pixels(p);
        int covered = 0;
        int other = 0;
        for (int row = 0; row < gdk_pixbuf_get_height(p); ++row) {
            for (int col = 0; col < gdk_pixbuf_get_width(p); ++col) {
                // Rows may be padded, so a row starts at a multiple of the rowstride and not of
                // the width. Four bytes per pixel holds because the image has alpha. Pixels that
                // are not fully opaque are passed over, since rounding at the soft edges can shift
                // their colour.
                const guchar* at = px + row * gdk_pixbuf_get_rowstride(p) + col * 4;
                if (at[3] != 255) continue;
                ++covered;
                if (!std::equal(colour.begin(), colour.end(), at)) ++other;
            }
        }
        // An empty picture has no pixel of a wrong colour either, so it would pass the next check.
        // At least 301 of the 4096 pixels must be fully covered.
        EXPECT_GT(covered, 300) << "the bars";
        EXPECT_EQ(other, 0);
    };
    // White and black text stand for a dark and a light panel. Both are greys, so the red part
    // alone gives all three bytes: 1 becomes 255 and 0 stays 0.
    for (const GdkRGBA& panel_text : {GdkRGBA{1, 1, 1, 1}, GdkRGBA{0, 0, 0, 1}}) {
        gboolean symbolic = FALSE;
        GdkPixbuf* drawn = gtk_icon_info_load_symbolic(info, &panel_text, nullptr, nullptr, nullptr,
                                                       &symbolic, nullptr);
        ASSERT_NE(drawn, nullptr);
        EXPECT_TRUE(symbolic);
        const auto c = static_cast<guchar>(panel_text.red * 255);
        glyph(drawn, {c, c, c});
        g_object_unref(drawn);
    }
    // Loaded without a colour, as by a host that does not recolour, the icon must show the middle
    // grey 0x80 in all three channels.
    GdkPixbuf* plain = gtk_icon_info_load_icon(info, nullptr);
    ASSERT_NE(plain, nullptr);
    glyph(plain, {0x80, 0x80, 0x80});
    g_object_unref(plain);
    g_object_unref(info);
    g_object_unref(theme);
}

// The first lookups of a process, from several threads at once (the pages' loads and the
// tray image), each find their asset.
TEST(PageAssets, TheFirstLookupsFromManyThreadsAtOnceAllFindTheirAsset) {
    // Each thread reports in and then spins until all eight have, so that the lookups start nearly
    // together; otherwise the first could finish before the last thread exists. The number in the
    // spin must equal the number of threads started, or the test never ends. It meets a first
    // lookup only in a process that has not looked up an asset before.
    std::atomic<int> ready{0};
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            ++ready;
            while (ready < 8) {
            }
            if (platform::page_asset("/index.html")) ++found;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(found, 8);
}

TEST(PageAssets, PagesGetErrorsForMissingAssetsAndCannotLeaveTheAppScheme) {
    ShellRig rig;
    ASSERT_TRUE(rig.drive([](ShellRig& r) {
        auto probed = r.script("settings", R"(
            const probe = (src) => new Promise((done) => {
              const img = new Image();
              img.onload = () => done("loaded");
              img.onerror = () => done("error");
              img.src = src;
            });
            return [await probe("logo-mark.svg"), await probe("no-such-image.png")];)");
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_EQ(*probed, json({"loaded", "error"}));

        // Loopback discard port: nothing leaves the machine even if the refusal broke. A refusal
        // shows no sign of its own, so the page waits the time a navigation would take to start.
        auto opened = r.script("settings", R"(
            const w = window.open("http://127.0.0.1:9/");
            location.href = "http://127.0.0.1:9/";
            await new Promise((done) => setTimeout(done, 300));
            return [w === null, location.href];)");
        ASSERT_TRUE(opened) << opened.error();
        // window.open gives null when no window was made, and an unchanged location.href shows
        // that the page itself did not navigate either.
        EXPECT_EQ(*opened, json({true, "quorvel://app/settings.html"}));
        EXPECT_EQ(r.invoke("settings", "window_is_visible"), json({{"ok", false}}));
    }));
}

TEST(PageEvents, EmitReachesEveryPageAndMovesReachOnlyTheMovedWindow) {
    ShellRig rig;
    const std::vector<std::string> labels = {"main", "hud", "settings", "mic"};
    ASSERT_TRUE(rig.drive([&](ShellRig& r) {
        // The listeners go into all four pages before anything is emitted, because an event sent
        // earlier would be missed. Both kinds land in one list per page, so an event that arrives
        // at the wrong page shows up there too.
        for (const auto& label : labels) {
            auto installed = r.script(label, R"(
                const {listen} = await import('./bridge.js');
                window.__got = [];
                listen("quorvel://hud", (e) => window.__got.push(e));
                listen("window-moved", (e) => window.__got.push(e));
                return true;)");
            ASSERT_TRUE(installed) << label << ": " << installed.error();
        }
        // From a thread other than the GTK one, as the dictation flow does.
        r.shell->emit("quorvel://hud",
                      json{{"state", "done"}, {"english", "Hi \"there\" </script>"}});
        // The quotes and the closing script tag in the text would break a payload pasted into a
        // script without escaping. The page must receive them exactly as sent.
        const json expected = {
            {"event", "quorvel://hud"},
            {"payload", {{"state", "done"}, {"english", "Hi \"there\" </script>"}}}};
        for (const auto& label : labels) {
            json got;
            EXPECT_TRUE(wait_until([&] {
                got = r.eval(label, "return window.__got;");
                return got.is_array() && !got.empty();
            })) << label;
            // Compares the whole list, so an event delivered twice fails as well as one that was
            // changed on the way.
            EXPECT_EQ(got, json::array({expected})) << label;
        }

        r.on_main([&] {
            (void)r.shell->set_window_position("mic", {200, 150});
            (void)r.shell->show_window("mic");
        });
        json moves;
        EXPECT_TRUE(wait_until([&] {
            moves = r.eval("mic", "return window.__got.filter((e) => e.event === 'window-moved');");
            return moves.is_array() && !moves.empty();
        }));
        // Showing and placing the window may report more than one move, so only the last one has
        // to carry the final position.
        EXPECT_EQ(moves.back(),
                  json({{"event", "window-moved"}, {"payload", {{"x", 200}, {"y", 150}}}}));
        // The HUD page also listens for moves, and its list still holds just the one event emitted
        // above. The check comes after the mic page has its move, so a stray one has had time to
        // arrive.
        EXPECT_EQ(r.eval("hud", "return window.__got.length;"), json(1));
    }));
}

// The bars of both overlays run at half the display's rate, the style animations as the pages
// declare them. Without the WebKit feature the page would only get a plain property of that name.
TEST(Overlays, TheBarsAnimateAtThirtyFramesASecond) {
    ShellRig rig;
    ASSERT_TRUE(rig.drive([](ShellRig& r) {
        r.on_main([&] {
            (void)r.shell->show_window("hud");
            (void)r.shell->show_window("mic");
        });
        // A frameRate set by the page on an engine without the feature would sit on the animation
        // object, not on Animation.prototype, so looking there tells a working property from a
        // dead one. The answer 'none' is a string and fails the array test below. Transitions and
        // animations that are not running are left out.
        const char* rates = R"(
            if (!Object.getOwnPropertyDescriptor(Animation.prototype, 'frameRate')) return 'none';
            return document.getAnimations()
                .filter((a) => a instanceof CSSAnimation && a.playState === 'running')
                .map((a) => a.frameRate);)";
        // std::all_of is true for an empty list, so the size test is what makes sure that bars are
        // running at all. The rate of 30 is half of a 60 Hz display's.
        const auto all_capped = [](const json& got) {
            return got.is_array() && got.size() >= 5 &&
                   std::all_of(got.begin(), got.end(), [](const json& v) { return v == 30; });
        };
        for (const std::string label : {"hud", "mic"}) {
            json got;
            EXPECT_TRUE(wait_until([&] {
                // Again each time: the pages listen a little after they have loaded.
                r.shell->emit("quorvel://hud", json{{"state", "listening"}});
                got = r.eval(label, rates);
                return all_capped(got);
            })) << label
                << ": " << got;
        }
    }));
}

TEST(Overlays, ClicksPassThroughTheHudOnlyWhileItIgnoresTheCursor) {
    ShellRig rig;
    ASSERT_TRUE(rig.drive([](ShellRig& r) {
        XConn x;
        int xtest_event = 0;
        int xtest_error = 0;
        int major = 0;
        int minor = 0;
        // The clicks below come from the XTEST extension, which sends them through the server like
        // those of a real mouse. Events sent straight to a window would skip the choice of window
        // that this test is about.
        ASSERT_TRUE(XTestQueryExtension(x.d, &xtest_event, &xtest_error, &major, &minor));
        // An application window under the HUD, mapped before it so the HUD stacks above.
        const Window below =
            XCreateSimpleWindow(x.d, DefaultRootWindow(x.d), 0, 0, 800, 400, 0, 0, 0);
        // Without ButtonPressMask the server would not report clicks on this window to this
        // connection, and below_pressed could never find one.
        XSelectInput(x.d, below, ButtonPressMask | StructureNotifyMask);
        XMapWindow(x.d, below);
        XSync(x.d, False);
        ASSERT_TRUE(wait_until([&] { return x.viewable(below); }));

        const Window hud = r.on_main([&] {
            (void)r.shell->set_window_position("hud", {100, 100});
            (void)r.shell->show_window("hud");
            return r.shell->x11_window("hud");
        });
        ASSERT_TRUE(wait_until([&] { return x.viewable(hud); }));
        // Listens in the capture phase, so a press is counted even if a handler deeper in the page
        // stops the event.
        auto counted = r.script("hud", R"(
            window.__presses = 0;
            document.addEventListener("mousedown", () => window.__presses++, true);
            return true;)");
        ASSERT_TRUE(counted);

        auto click = [&] {
            // Away and back, as a hand would: the server picks the window under the pointer
            // when the pointer moves.
            XTestFakeMotionEvent(x.d, -1, 900, 700, CurrentTime);
            // The HUD stands at 100,100 and is 420 by 64, so this is its centre, 310,132. That
            // point also lies in the 800 by 400 window beneath, while 900,700 above lies outside
            // both.
            XTestFakeMotionEvent(x.d, -1, 100 + 210, 100 + 32, CurrentTime);
            XTestFakeButtonEvent(x.d, 1, True, CurrentTime);
            XTestFakeButtonEvent(x.d, 1, False, CurrentTime);
            XSync(x.d, False);
        };
        // Waits up to the given time for a press on the window beneath. The check never blocks and
        // takes the event it finds off the queue, so a press from one click cannot be mistaken for
        // the next. Callers use a short limit where no press is expected and a long one where it
        // must come.
        auto below_pressed = [&](std::chrono::milliseconds within) {
            return wait_until(
                [&] {
                    XEvent e;
                    while (XCheckWindowEvent(x.d, below, ButtonPressMask, &e)) return true;
                    return false;
                },
                within);
        };

        // First waits until the page has counted the click, then gives the window beneath 300 ms
        // to show that it got none. The other way round, an absent press could just mean that the
        // click was still on its way.
        click();
        EXPECT_TRUE(wait_until([&] {
            return r.eval("hud", "return window.__presses;") == json(1);
        })) << "the HUD takes clicks by default";
        EXPECT_FALSE(below_pressed(300ms));

        r.on_main([&] { EXPECT_TRUE(r.shell->set_ignore_cursor_events("hud", true)); });
        click();
        EXPECT_TRUE(below_pressed(5s)) << "the click reaches the window below";
        // The window beneath has had the second click by now, so a count that is still 1 shows
        // that the HUD did not get it as well.
        EXPECT_EQ(r.eval("hud", "return window.__presses;"), json(1));

        XDestroyWindow(x.d, below);
        XSync(x.d, False);
    }));
}

// The close handler is attached before the window first appears, and the tray item, not
// show_window, opens it, so the case follows the user's own path. Visibility is checked both at
// the X server and through the page's own command.
TEST(SettingsWindow, CloseHidesItAndTheTrayBringsBackTheSamePage) {
    ShellRig rig;
    ASSERT_TRUE(rig.drive([](ShellRig& r) {
        XConn x;
        const Window settings = r.on_main([&] {
            attach_settings_close_handler(r.app);
            on_tray_item(r.app, "settings");
            return r.shell->x11_window("settings");
        });
        ASSERT_TRUE(wait_until([&] { return x.viewable(settings); }));
        EXPECT_TRUE(wait_until([&] { return x.focused_toplevel() == settings; }));
        // A value on the page's global object lasts only as long as the loaded page. Finding 42
        // again at the end shows that closing neither reloaded nor replaced it.
        ASSERT_TRUE(r.script("settings", "window.__mark = 42; return true;"));

        x.request_close(settings);
        EXPECT_TRUE(wait_until([&] { return !x.viewable(settings); }));
        EXPECT_EQ(r.invoke("settings", "window_is_visible"), json({{"ok", false}}));

        // The item is chosen twice on purpose: the second time meets a window already shown, which
        // must come forward rather than be joined by another. The role lookup below expects the
        // same single id as before.
        r.on_main([&] {
            on_tray_item(r.app, "settings");
            on_tray_item(r.app, "settings");
        });
        ASSERT_TRUE(wait_until([&] { return x.viewable(settings); }));
        EXPECT_EQ(x.windows_with_role("settings"), std::vector<Window>{settings});
        EXPECT_TRUE(wait_until([&] { return x.focused_toplevel() == settings; }));
        EXPECT_EQ(r.eval("settings", "return window.__mark;"), json(42)) << "hidden, not reloaded";
    }));
}

// The settings page is not loaded at start-up; whichever way it is first asked for, it loads
// then, and works as if it had always been there.
struct SettingsAsk {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must differ between the values.
    const char* how;
    // A plain function pointer, so only a lambda that captures nothing converts to it; what it
    // needs comes through the rig.
    void (*ask)(ShellRig&);
};

// One shell per process, as ctest runs every other case here: a process that made a second
// shell after the first has aborted at exit.
class SettingsWindowLoad : public ::testing::TestWithParam<SettingsAsk> {};

TEST_P(SettingsWindowLoad, PageLoadsWhenFirstOpenedOrScripted) {
    const SettingsAsk& c = GetParam();
    ShellRig rig;
    ASSERT_TRUE(rig.drive([&](ShellRig& r) {
        // Less a millisecond: the page's clock may be coarser than ours.
        const double asked = std::chrono::duration<double, std::milli>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() -
                             1;
        c.ask(r);
        // timeOrigin is the wall-clock time, in milliseconds, at which the page began to load.
        // With a clock reading of 5000.4, asked is 4999.4, and a page clock rounded to 5000 still
        // counts as later. In the scripted case ask does nothing, so this eval is itself the first
        // request for the page.
        const json origin = r.eval("settings", "return performance.timeOrigin;");
        ASSERT_TRUE(origin.is_number()) << c.how;
        EXPECT_GE(origin.get<double>(), asked) << c.how << ": loaded at start-up";
        // The counterpart that gives the check above its meaning: a page loaded at start-up does
        // lie before the same moment.
        EXPECT_LT(r.eval("main", "return performance.timeOrigin;").get<double>(), asked)
            << "the main page loads at start-up";
        // A full trip through the bridge shows that the late page is usable and not merely loaded.
        // Nothing has been saved in this rig, so the default hotkey is expected.
        EXPECT_EQ(r.invoke("settings", "load_config")["ok"]["hotkey"], default_hotkey()) << c.how;
    }));
}

// Makes two tests whose names end in the values' how, such as
// SettingsWindow/SettingsWindowLoad.PageLoadsWhenFirstOpenedOrScripted/opened_from_the_tray. Being
// separate tests, they can run in a process each.
INSTANTIATE_TEST_SUITE_P(SettingsWindow, SettingsWindowLoad,
                         ::testing::Values(SettingsAsk{"opened_from_the_tray",
                                                       [](ShellRig& r) {
                                                           r.on_main([&] {
                                                               on_tray_item(r.app, "settings");
                                                           });
                                                       }},
                                           SettingsAsk{"scripted_while_hidden", [](ShellRig&) {}}),
                         [](const ::testing::TestParamInfo<SettingsAsk>& info) {
                             return info.param.how;
                         });

// Walks through the windows in one session, hiding what would cover the next, and leaves pictures
// of the whole screen in the build directory. The files are for people to look at; the assertions
// rest on the windows' pixels, their places and a least file size.
TEST(Screenshots, SettingsWindowAndHudAsTheUserSeesThem) {
    const std::filesystem::path shots = std::filesystem::path(QUORVEL_BUILD_DIR) / "shell-shots";
    std::filesystem::create_directories(shots);
    ShellRig rig;
    ASSERT_TRUE(rig.drive([&](ShellRig& r) {
        XConn x;
        const Window settings = r.on_main([&] {
            (void)r.shell->set_window_position("settings", {40, 40});
            (void)r.shell->show_window("settings");
            return r.shell->x11_window("settings");
        });
        ASSERT_TRUE(wait_until([&] { return x.viewable(settings); }));
        // Text and controls in the page's own colours; an empty or unpainted window is a fill.
        const auto english = settled(x, settings, {});
        EXPECT_GT(colours(english), 16u);
        const auto settings_png = shots / "settings.png";
        // ImageMagick's import captures the root window, that is the whole screen. A failure must
        // stop the case here, because file_size on the next line throws when the file does not
        // exist. The quotes keep a path with spaces in one piece.
        ASSERT_EQ(std::system(("import -window root '" + settings_png.string() + "'").c_str()), 0);
        EXPECT_GT(std::filesystem::file_size(settings_png), 10000u);

        const Window hud = r.on_main([&] {
            (void)r.shell->hide_window("settings");
            (void)r.shell->set_window_position("hud", {750, 900});
            (void)r.shell->show_window("hud");
            return r.shell->x11_window("hud");
        });
        ASSERT_TRUE(wait_until([&] { return x.viewable(hud); }));
        // One picture per state the user sees; the error carries a raw engine text.
        const std::pair<const char*, json> states[] = {
            {"hud.png", {{"state", "listening"}}},
            {"hud-done.png",
             {{"state", "done"},
              {"english", "The weather is nice today."},
              {"arabic", "الطقس جميل اليوم."}}},
            {"hud-error.png", {{"state", "error"}, {"message", "engine 500: request timeout"}}},
        };
        // Each state must show on the window: a page that ignores its events stays as it was.
        std::vector<unsigned long> shown = settled(x, hud, {});
        // Each state is compared with the pixels of the one before, so the order counts and shown
        // has to be carried from round to round. The first is compared with the HUD before any
        // event.
        for (const auto& [file, payload] : states) {
            const auto before = shown;
            r.shell->emit("quorvel://hud", payload);
            shown = settled(x, hud, before);
            EXPECT_NE(shown, before) << file;
            EXPECT_GT(colours(shown), 4u) << file;
            const auto png = shots / file;
            ASSERT_EQ(std::system(("import -window root '" + png.string() + "'").c_str()), 0);
            EXPECT_GT(std::filesystem::file_size(png), 1000u) << file;
        }

        // Placed on the pointer's monitor: centred, above the bottom of its work area.
        ASSERT_EQ(std::system("xdotool mousemove 960 540"), 0);
        const auto monitors = r.on_main([&] { return r.shell->monitors(); });
        ASSERT_FALSE(monitors.empty());
        r.on_main([&] { position_hud_on_cursor_monitor(r.app); });
        // The target is worked out from the first monitor, so the pointer has to be on that one.
        // As it comes from hud_position itself, the check shows that the window reaches the place,
        // not that the formula is right.
        const auto expected = hud_position(monitors.front());
        EXPECT_TRUE(wait_until([&] {
            const auto a = x.attributes(hud);
            return a.x == expected.x && a.y == expected.y;
        })) << "expected "
            << expected.x << "," << expected.y;

        const Window mic = r.on_main([&] {
            position_mic_button(r.app);
            (void)r.shell->show_window("mic");
            return r.shell->x11_window("mic");
        });
        ASSERT_TRUE(wait_until([&] { return x.viewable(mic); }));
        EXPECT_GT(colours(settled(x, mic, {})), 4u) << "the button's face";
        const auto mic_png = shots / "mic.png";
        ASSERT_EQ(std::system(("import -window root '" + mic_png.string() + "'").c_str()), 0);

        // The settings page in Arabic reads right to left.
        r.on_main([&] {
            (void)r.shell->hide_window("hud");
            (void)r.shell->hide_window("mic");
            (void)r.shell->show_window("settings");
        });
        ASSERT_TRUE(wait_until([&] { return x.viewable(settings); }));
        ASSERT_TRUE(
            r.script("settings", "document.querySelector('[data-lang=ar]').click(); return true;"));
        EXPECT_TRUE(
            wait_until([&] { return r.eval("settings", "return document.dir;") == "rtl"; }));
        // The English pixels serve as the picture to move away from. The comparison works because
        // the window was only hidden and shown again: another size would make the two lists differ
        // whatever the language.
        const auto arabic = settled(x, settings, english);
        EXPECT_NE(arabic, english) << "the Arabic page looks like the English one";
        const auto arabic_png = shots / "settings-ar.png";
        ASSERT_EQ(std::system(("import -window root '" + arabic_png.string() + "'").c_str()), 0);
        EXPECT_GT(std::filesystem::file_size(arabic_png), 10000u);
    }));
}

// The pill's box in the HUD window, in pixels; empty while the pill is hidden.
struct Box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    // Left and top are inside, right and bottom are not: with left 10 and right 20, column 19 is
    // in and column 20 is out. A default Box therefore contains no pixel at all.
    bool contains(int col, int row) const {
        return col >= left && col < right && row >= top && row < bottom;
    }
};

Box pill_box(ShellRig& r) {
    // The edges are rounded outwards, so a pixel the pill covers only in part counts as its own:
    // 100.4 to 319.6 becomes 100 to 320. An element that is not displayed has a rectangle of
    // zeros, which gives an empty box.
    const json b = r.eval("hud", R"(
        const b = document.getElementById('pill').getBoundingClientRect();
        return [Math.floor(b.left), Math.floor(b.top), Math.ceil(b.right), Math.ceil(b.bottom)];)");
    // Any other answer gives an empty box, the strictest one: stray then excuses no pixel.
    if (!b.is_array() || b.size() != 4) return {};
    return {b[0].get<int>(), b[1].get<int>(), b[2].get<int>(), b[3].get<int>()};
}

// Pixels outside `keep` that are not what an untouched window leaves there.
std::size_t stray(const Pixels& now, const Pixels& clear, int width, Box keep) {
    // Pictures of different sizes cannot be compared pixel by pixel; their summed size is then
    // above zero and so counts as not clean. The width is checked here because it divides below.
    if (now.size() != clear.size() || width <= 0) return now.size() + clear.size();
    std::size_t n = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
        // The pixels lie row after row: at a width of 420, index 850 is column 10 of row 2.
        const int col = static_cast<int>(i % width);
        const int row = static_cast<int>(i / width);
        if (!keep.contains(col, row) && now[i] != clear[i]) ++n;
    }
    return n;
}

// The see-through overlays keep no pixels of an earlier state: after each HUD state, nothing is
// painted outside the current pill, in the window's own pixels or on the screen, and the button
// looks as it did before the dictations once they are over. One picture of both per state.
TEST(Overlays, EveryHudStateAndTheButtonAfterUsePaintOnAClearWindow) {
    const std::filesystem::path shots = std::filesystem::path(QUORVEL_BUILD_DIR) / "overlay-shots";
    std::filesystem::create_directories(shots);
    ShellRig rig;
    ASSERT_TRUE(rig.drive([&](ShellRig& r) {
        XConn x;
        if (!x.composited()) GTEST_SKIP() << "needs the rig's compositor";
        // The pointer away from both, so the button does not grow under it.
        XTestFakeMotionEvent(x.d, -1, 1900, 1000, CurrentTime);
        XSync(x.d, False);
        const Window root = DefaultRootWindow(x.d);
        // The bare desktop where the HUD will stand, taken before the window is shown there.
        // Position and size must match the HUD's placement below, as the screen is later compared
        // with this picture pixel by pixel.
        const Pixels desk = pixels_of(x, root, 40, 40, 420, 64);
        // What the HUD's own pixels must be where nothing is painted: zero in all channels, alpha
        // included.
        const Pixels transparent(desk.size(), 0);
        // Plain variables, not a structured binding: clang-tidy's clang cannot capture those.
        const auto windows = r.on_main([&] {
            (void)r.shell->set_window_position("hud", {40, 40});
            (void)r.shell->set_window_position("mic", {500, 44});
            (void)r.shell->show_window("hud");
            (void)r.shell->show_window("mic");
            return std::make_pair(r.shell->x11_window("hud"), r.shell->x11_window("mic"));
        });
        const Window hud = windows.first;
        const Window mic = windows.second;
        ASSERT_TRUE(wait_until([&] { return x.viewable(hud) && x.viewable(mic); }));
        // The desktop picture and the calls to stray below take 420 as the width. With another
        // one, columns and rows would be worked out wrongly.
        ASSERT_EQ(x.attributes(hud).width, 420);
        const auto hud_own = [&] { return own_pixels(x, hud); };
        const auto mic_own = [&] { return own_pixels(x, mic); };
        // Taken before the first event, as the button's look at rest for the comparison at the
        // end. Own pixels and screen pixels are kept apart: the first show what the page left in
        // its window, the second what the compositor left on the screen.
        const Pixels fresh_button = settled(mic_own, {});
        const Pixels fresh_button_screen = settled(x, mic, {});
        ASSERT_GT(colours(fresh_button), 4u) << "the button's face";

        // The HUD is clean around the pill (or entirely, when it has none), in its own pixels and
        // on the screen. Waited for: the page and the compositor follow the event a little later.
        const auto clean_around_pill = [&] {
            // The box is read again on each attempt, because the pill may still be changing its
            // size. Both pictures are then judged against that same box.
            const Box pill = pill_box(r);
            return stray(hud_own(), transparent, 420, pill) == 0 &&
                   stray(screen_pixels(x, hud), desk, 420, pill) == 0;
        };
        // The crop holds both windows: the HUD ends at column 460 and row 104, and the button, 56
        // wide from column 500, ends at column 556.
        const auto shoot = [&](const std::string& name) {
            const auto png = shots / (name + ".png");
            ASSERT_EQ(std::system(
                          ("import -window root -crop 600x120+0+0 '" + png.string() + "'").c_str()),
                      0);
        };
        shoot("0-fresh");

        const json listening = {{"state", "listening"}};
        struct Step {
            const char* name;
            json payload;
            // True for the states after which the page takes the pill away with no further event.
            // The loop then also waits for an entirely clear window and takes a second picture.
            bool hides_itself;
        };
        // The listening state returns after done and after canceled, so that anything an earlier
        // pill left behind would show around the new one. The error stays until the closing hide
        // event, which must therefore come last.
        const Step steps[] = {
            {"listening", listening, false},
            {"processing", {{"state", "processing"}}, false},
            {"done",
             {{"state", "done"},
              {"english", "The weather is nice today."},
              {"arabic", "الطقس جميل اليوم."}},
             true},
            {"listening-after-done", listening, false},
            {"canceled", {{"state", "canceled"}}, true},
            {"listening-after-cancel", listening, false},
            {"error", {{"state", "error"}, {"message", "engine 500: request timeout"}}, false},
            {"hide", {{"state", "hide"}}, false},
        };
        // Numbers the pictures so that they sort by time. A state that hides itself uses two
        // numbers: done is 3 and its hidden picture 4, so the next listening is 5 and the picture
        // after the loop 11.
        int n = 1;
        Pixels shown = hud_own();
        for (const auto& step : steps) {
            const std::string name = std::to_string(n++) + "-" + step.name;
            const auto before = shown;
            r.shell->emit("quorvel://hud", step.payload);
            // After hide there is no new pill to wait for, so the window is not compared with the
            // state before; the waits that follow judge it.
            if (step.payload["state"] != "hide") shown = settled(hud_own, before);
            EXPECT_TRUE(wait_until(clean_around_pill)) << name;
            shoot(name);
            if (!step.hides_itself) continue;
            // The page hides the pill by itself a few seconds later.
            EXPECT_TRUE(wait_until([&] { return hud_own() == transparent; }))
                << name
                << ": pixels left after the pill hid: " << stray(hud_own(), transparent, 420, {});
            EXPECT_TRUE(wait_until([&] { return screen_pixels(x, hud) == desk; })) << name;
            // The next state has to differ from the cleared window. Compared with the vanished
            // pill instead, an empty window would already pass for a change.
            shown = hud_own();
            shoot(std::to_string(n++) + "-" + step.name + "-hidden");
        }
        // The check in the loop excuses whatever lies inside the current pill, so it could pass
        // before the page had acted on hide. This one excuses nothing.
        EXPECT_TRUE(wait_until([&] { return hud_own() == transparent; })) << "after hide";

        // The button grew while listening and processing; at rest again it is the fresh one.
        EXPECT_TRUE(wait_until([&] { return mic_own() == fresh_button; }))
            << "stray button pixels: " << stray(mic_own(), fresh_button, 56, {});
        EXPECT_TRUE(wait_until([&] { return screen_pixels(x, mic) == fresh_button_screen; }));
        shoot(std::to_string(n) + "-after");
    }));
}

}  // namespace
}  // namespace quorvel::testing
