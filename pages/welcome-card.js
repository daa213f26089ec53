// The welcome card: shown when the core says start-up was a first run or had to move the shortcut,
// until the user dismisses it.
import { invoke } from "./bridge.js";
import { t } from "./i18n.js";
import { TAP_MODIFIER_WORDS, keyCapText, keyName } from "./hotkey-logic.js";

const $ = (id) => document.getElementById(id);
let notice = null;

function render() {
  const card = $("welcome-card");
  const appearing = card.hidden && notice != null;
  card.hidden = notice == null;
  if (!notice) return;
  const moved = $("welcome-moved");
  let say = "";
  if (!notice.active) say = t("welcome.none");
  else if (notice.replaced) say = t("welcome.moved", { old: keyCapText(notice.replaced), new: keyCapText(notice.hotkey) });
  moved.textContent = say;
  moved.hidden = say === "";
  $("welcome-hold-row").hidden = !notice.active;
  $("welcome-hotkey").textContent = keyCapText(notice.hotkey);
  $("welcome-tap").textContent = keyName(TAP_MODIFIER_WORDS[notice.tap_modifier] ?? "Alt");
  // Noted in the debug log once painted (two frames on), for a support case and for the tests
  // that photograph the window.
  if (appearing) {
    requestAnimationFrame(() =>
      requestAnimationFrame(() => invoke("log_debug", { msg: "settings: welcome card shown" }).catch(() => {})),
    );
  }
}

// Asks the core again: the window may have been shown before start-up recorded the notice.
export async function refreshWelcome() {
  try {
    notice = (await invoke("welcome_status")) ?? null;
    // The shortcut works unless start-up recorded a failure that no change has cleared since.
    if (notice) notice.active = (await invoke("hotkey_status").catch(() => null)) == null;
  } catch {
    notice = null;
  }
  render();
}

export function initWelcomeCard() {
  $("welcome-done").addEventListener("click", () => {
    notice = null;
    render();
    invoke("dismiss_welcome").catch(() => {});
  });
  window.addEventListener("focus", refreshWelcome);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") refreshWelcome();
  });
  refreshWelcome();
}

// After a language switch the moved-shortcut sentence is written again in the new language.
export const renderWelcome = render;
