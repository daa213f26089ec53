// The settings page and the HUD as the user gets them: real WebKitGTK views in the GTK shell
// under the rig. The HUD speaks the language chosen on the settings page, and screenshots of
// both languages are kept under the build folder (desktop-shots/) to be looked at.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shell/config.h"
#include "shell_rig.h"

namespace quorvel::testing {
namespace {

const std::filesystem::path SHOTS = std::filesystem::path(QUORVEL_BUILD_DIR) / "desktop-shots";

// The engine's "vocab" answer: one Arabic and one Latin term. The engine is other suites' subject.
void answer_vocab_with_two_terms(ShellRig& rig) {
    rig.table.add<std::string, json>(
        "engine_call", Execution::Synchronous, {"name", "body"},
        [](const AppHandle&, const std::string&, const json&) -> CommandResult {
            return ok(json{{"terms", json::array({{{"id", "a"}, {"term", "سوبابيس"}},
                                                  {{"id", "b"}, {"term", "Figma"}}})}});
        });
}

// Shows the settings window at (40, 40) with the keyboard focus and waits until it is drawn.
Window show_settings(ShellRig& r, XConn& x) {
    const Window w = r.on_main([&] {
        (void)r.shell->set_window_position("settings", {40, 40});
        (void)r.shell->show_window("settings");
        return r.shell->x11_window("settings");
    });
    EXPECT_TRUE(wait_until([&] { return x.viewable(w); }));
    EXPECT_EQ(std::system(("timeout 10 xdotool windowfocus --sync " + std::to_string(w)).c_str()),
              0);
    return w;
}

// The window once its page's fonts are in and its pixels show something other than `before`
// and have stopped changing: the frame a screenshot is worth taking of. Each look waits for two
// of the page's own frames, so a frame still on the screen from before the change (a loaded
// machine draws late) cannot pass for the settled picture.
Pixels drawn(ShellRig& r, XConn& x, const std::string& label, Window w, const Pixels& before) {
    EXPECT_TRUE(wait_until([&] {
        return r.eval(label, "await document.fonts.ready; return document.fonts.status;") ==
               "loaded";
    })) << label;
    Pixels now = settled(
        [&] {
            (void)r.script(label, R"(
                await new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(painted)));
                return true;)");
            return screen_pixels(x, w);
        },
        before);
    EXPECT_NE(now, before) << label << " looks as it did before the change";
    return now;
}

// Takes the screen region of a window of the given size at (x, y) into SHOTS/name.
void shot(const std::string& name, int x, int y, int width, int height) {
    const auto png = SHOTS / name;
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "+" +
                                 std::to_string(x) + "+" + std::to_string(y);
    ASSERT_EQ(
        std::system(("import -window root -crop " + geometry + " '" + png.string() + "'").c_str()),
        0);
    EXPECT_GT(std::filesystem::file_size(png), 1000u) << name;
}

TEST(WebKitGtkScreenshots, BothLanguagesTheCaptureTheDictionaryAndEveryHudState) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the rig's X server";
    std::filesystem::create_directories(SHOTS);
    ShellRig rig;
    answer_vocab_with_two_terms(rig);
    ASSERT_TRUE(rig.drive([&](ShellRig& r) {
        XConn x;
        for (const std::string lang : {"en", "ar"}) {
            const Window settings = show_settings(r, x);
            // The page must have wired its language buttons (it marks the active one as it
            // does) before the clicks below mean anything.
            ASSERT_TRUE(wait_until([&] {
                return r.eval("settings",
                              "return 'active:' + "
                              "document.querySelectorAll('#lang-seg .active').length;") ==
                       "active:1";
            }));
            // A choice made on the page: English is also what shows when none was made.
            ASSERT_TRUE(r.script("settings",
                                 "document.querySelector('[data-lang=ar]').click();"
                                 "document.querySelector('[data-lang=" +
                                     lang + "]').click(); return true;"));
            ASSERT_TRUE(wait_until([&] {
                return r.eval("settings",
                              "return document.documentElement.lang + "
                              "document.querySelectorAll('#vocab-list .chip').length + "
                              "localStorage.getItem('quorvel_lang');") == lang + "2" + lang;
            }));
            Pixels page = drawn(r, x, "settings", settings, {});
            shot("settings-" + lang + "-top.png", 40, 40, 720, 520);
            ASSERT_TRUE(r.script("settings", R"(
                document.getElementById("hotkey").click();
                document.getElementById("hotkey").scrollIntoView({block: "center"});
                return true;)"));
            page = drawn(r, x, "settings", settings, page);
            shot("settings-" + lang + "-capture.png", 40, 40, 720, 520);
            ASSERT_EQ(std::system("xdotool key Escape"), 0);
            ASSERT_TRUE(r.script("settings", R"(
                document.getElementById("vocab-input").scrollIntoView({block: "center"});
                return true;)"));
            page = drawn(r, x, "settings", settings, page);
            shot("settings-" + lang + "-dictionary.png", 40, 40, 720, 520);
            ASSERT_TRUE(r.script("settings", R"(
                document.getElementById("btn-support").click();
                const c = document.querySelector(".content");
                c.scrollTo(0, c.scrollHeight);
                return true;)"));
            (void)drawn(r, x, "settings", settings, page);
            shot("settings-" + lang + "-scrolled.png", 40, 40, 720, 520);
            ASSERT_TRUE(r.script("settings", R"(
                document.getElementById("btn-support").click();
                document.querySelector(".content").scrollTo(0, 0);
                return true;)"));

            // The HUD, in the language just chosen on the settings page, which reaches the HUD's
            // view of the shared storage some time after the click (seconds on a loaded machine).
            const Window hud = r.on_main([&] {
                (void)r.shell->hide_window("settings");
                (void)r.shell->set_window_position("hud", {750, 900});
                (void)r.shell->show_window("hud");
                return r.shell->x11_window("hud");
            });
            ASSERT_TRUE(wait_until([&] { return x.viewable(hud); }));
            ASSERT_TRUE(wait_until(
                [&] {
                    return r.eval("hud", "return localStorage.getItem('quorvel_lang');") == lang;
                },
                30s))
                << r.eval("hud", "return localStorage.getItem('quorvel_lang');");
            const std::pair<const char*, json> states[] = {
                {"listening", {{"state", "listening"}}},
                {"done",
                 {{"state", "done"},
                  {"english", "The weather is nice today, so we walk to the park by the river."},
                  {"arabic", "الطقس جميل اليوم، لذلك نمشي إلى الحديقة عند النهر."}}},
                {"error", {{"state", "error"}, {"message", "copied — Ctrl+V to paste"}}},
                {"kept-retry",
                 {{"state", "error"},
                  {"message",
                   "not transcribed — recording kept: Retry last dictation in the tray"}}},
                {"error-engine",
                 {{"state", "error"},
                  {"message", "engine 503: the upstream speech service did not answer in time"}}},
            };
            Pixels shown;
            for (const auto& [name, payload] : states) {
                // Shown afresh for each state: a composited transparent window that is only
                // repainted keeps traces of the last state in the picture.
                r.on_main([&] { (void)r.shell->hide_window("hud"); });
                ASSERT_TRUE(wait_until([&] { return !x.viewable(hud); }));
                r.shell->emit("quorvel://hud", payload);
                r.on_main([&] { (void)r.shell->show_window("hud"); });
                ASSERT_TRUE(wait_until([&] { return x.viewable(hud); }));
                shown = drawn(r, x, "hud", hud, shown);
                shot("hud-" + lang + "-" + name + ".png", 750, 900, 420, 64);
                if (payload["state"] == "listening") {
                    EXPECT_EQ(
                        r.eval("hud", "return document.getElementById('status').textContent;"),
                        lang == "ar" ? "يستمع" : "listening")
                        << "the HUD speaks the settings page's language";
                }
            }
            r.shell->emit("quorvel://hud", json{{"state", "hide"}});
            r.on_main([&] { (void)r.shell->hide_window("hud"); });
        }
    }));
}

// Super as WebKitGTK really delivers it (code "OSLeft", metaKey false) from real X key events:
// held, the key cap shows it; with A it is recorded as Super+A, not as A alone.
TEST(WebKitGtkShortcutCapture, SuperFromRealKeyEventsIsRecorded) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the rig's X server";
    ShellRig rig;
    std::mutex mutex;
    std::vector<std::string> recorded;
    rig.table.add<std::string>("set_hotkey", Execution::Synchronous, {"hotkey"},
                               [&](const AppHandle&, const std::string& hotkey) -> CommandResult {
                                   std::lock_guard lock(mutex);
                                   recorded.push_back(hotkey);
                                   return ok(json(nullptr));
                               });
    auto keycap = [&](ShellRig& r) {
        return r.eval("settings", "return document.getElementById('hotkey').textContent;");
    };
    ASSERT_TRUE(rig.drive([&](ShellRig& r) {
        XConn x;
        show_settings(r, x);
        // The click starts a capture once the page has wired its controls.
        ASSERT_TRUE(wait_until([&] {
            (void)r.script("settings", "document.getElementById('hotkey').click(); return true;");
            return wait_until([&] { return keycap(r) == "press keys…"; }, 1s);
        })) << keycap(r);
        // A known layout, whatever an earlier suite left on the shared display: Super_L on its
        // own key, so xdotool does not borrow a spare key code for it.
        ASSERT_EQ(std::system("setxkbmap -layout us"), 0);
        ASSERT_EQ(std::system("xdotool keydown super"), 0);
        EXPECT_TRUE(wait_until([&] { return keycap(r) == "Super+…"; })) << keycap(r);
        ASSERT_EQ(std::system("xdotool key a"), 0);
        ASSERT_EQ(std::system("xdotool keyup super"), 0);
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            return !recorded.empty();
        }));
        std::lock_guard lock(mutex);
        EXPECT_EQ(recorded, std::vector<std::string>{"Super+A"});
    }));
}

}  // namespace
}  // namespace quorvel::testing
