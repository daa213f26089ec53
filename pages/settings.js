// Settings page: permissions, shortcut, switches, personal dictionary, updates and the support form.
import { invoke, app } from "./bridge.js";
import { loadConfig, updateConfig } from "./config.js";
import { initLanguage, registerRefresh, setText, t } from "./i18n.js";
import { initHotkeyCard, refreshAfterLanguageSwitch, shortcutSupport, showShortcut } from "./hotkey-card.js";
import { TAP_MODIFIER_WORDS, keyName } from "./hotkey-logic.js";
import { meansNoPlatformBuild } from "./update-logic.js";
import { initWelcomeCard, renderWelcome } from "./welcome-card.js";

const $ = (id) => document.getElementById(id);
const ignore = () => {};

function setMicro(el, text, tone = "") {
  el.textContent = text;
  el.classList.toggle("err", tone === "err");
  el.classList.toggle("ok", tone === "ok");
}

// ---- Permissions ----

async function askPermission(command, okKey, needKey) {
  try {
    const granted = (await invoke(command)) === true;
    return { granted, key: granted ? okKey : needKey };
  } catch {
    return { granted: false, key: "perm.unknown" };
  }
}

function showPermission(prefix, { granted, key }) {
  $(`${prefix}-dot`).classList.toggle("granted", granted);
  setText($(`${prefix}-desc`), key, { follow: true });
  $(`${prefix}-fix`).hidden = granted;
}

function fillRow(prefix, key, granted) {
  $(`${prefix}-dot`).classList.toggle("granted", granted);
  setText($(`${prefix}-desc`), key, { follow: true });
  $(`${prefix}-row`).hidden = false;
}

// A Wayland session pastes, copies and takes its shortcut through what the compositor offers:
// the rows name that mechanism instead of X11's.
function fillWaylandRows(f) {
  if (f?.session !== "wayland") return;
  const pasteReady = $("ax-dot").classList.contains("granted");
  if (f.paste === "remote-desktop") {
    // The desktop asks the user at the first paste; nothing to fix in its settings before that.
    const granted = f.paste_consent === true;
    $("ax-dot").classList.toggle("granted", granted);
    setText($("ax-desc"), granted ? "perm.way.paste.remote-desktop" : "perm.way.paste.remote-desktop.notYet", { follow: true });
    $("ax-fix").hidden = true;
  } else if (f.paste !== "xtest" || pasteReady) {
    setText($("ax-desc"), pasteReady ? `perm.way.paste.${f.paste}` : "perm.way.paste.none", { follow: true });
    // Nothing in the desktop's settings turns a compositor's virtual keyboard on.
    $("ax-fix").hidden = true;
  }
  fillRow("clip", WAYLAND_CLIPBOARDS.has(f.clipboard) ? `perm.way.clip.${f.clipboard}` : "perm.way.clip.none",
    f.clipboard === "data-control");
  fillRow("keys", f.shortcuts === "remote" ? "perm.way.keys.remote" : "perm.way.keys.other", f.shortcuts !== "remote");
}

const WAYLAND_CLIPBOARDS = new Set(["data-control", "gtk", "none"]);

// Both answers are in before the paste row is drawn, so a Wayland session never shows X11's text
// on the way (a language switch checks again).
async function checkPermissions() {
  showPermission("mic", await askPermission("request_mic_permission", "perm.micOk", "perm.micNeed"));
  const [ax, facilities] = await Promise.all([
    askPermission("ax_trusted", "perm.axOk", "perm.axNeed"),
    invoke("desktop_facilities").catch(() => null),
  ]);
  showPermission("ax", ax);
  fillWaylandRows(facilities);
}

function wirePermissions() {
  $("mic-fix").addEventListener("click", () => invoke("open_mic_settings").catch(ignore));
  $("ax-fix").addEventListener("click", () => invoke("open_ax_settings").catch(ignore));
}

// ---- Tap key, sounds, floating button, history, update switches ----

// The tap keys this desktop lets us hear; null until the core says, and then for every key.
let heardTapKeys = null;

function setTapHint(key) {
  $("tapHint").dataset.t = key;
  $("tapHint").textContent = t(key);
}

// Keys the desktop keeps for itself are not offered; a stored one of them stays in sight, and the
// hint says to pick another, until another is picked.
function markTapKey(value) {
  let keptChosen = false;
  for (const b of $("tapmod-seg").querySelectorAll("button")) {
    const chosen = b.dataset.value === value;
    const kept = heardTapKeys !== null && !heardTapKeys.includes(b.dataset.value);
    b.classList.toggle("active", chosen);
    b.hidden = kept && !chosen;
    keptChosen ||= kept && chosen;
  }
  if (keptChosen) setTapHint("hk.tapKept");
  else if ($("tapHint").dataset.t === "hk.tapKept") setTapHint("hk.tapHint");
}

// The double-tap choices read as this desktop names its keys.
function labelTapKeys() {
  for (const b of $("tapmod-seg").querySelectorAll("button")) b.textContent = keyName(TAP_MODIFIER_WORDS[b.dataset.value]);
}

// Where the session cannot hear a modifier tapped alone, the tap row says so. The text follows a
// language switch like every data-t text.
async function showTapSupport() {
  const support = await shortcutSupport();
  if (!support.double_tap) {
    setTapHint("hk.tapNone");
    return;
  }
  if (!Array.isArray(support.tap_keys)) return;
  heardTapKeys = support.tap_keys;
  markTapKey($("tapmod-seg").querySelector("button.active")?.dataset.value);
}

function wireSwitches(config) {
  markTapKey(config?.tap_modifier ?? "option");
  for (const b of $("tapmod-seg").querySelectorAll("button")) {
    b.addEventListener("click", async () => {
      try {
        await updateConfig("tap_modifier", b.dataset.value);
        markTapKey(b.dataset.value);
      } catch {
        // The mark stays on the key that is really stored.
      }
    });
  }

  const toggles = [
    ["sounds-check", "sounds", config?.sounds !== false],
    ["autoupd-check", "auto_update", config?.auto_update !== false],
    ["beta-check", "beta_updates", config?.beta_updates === true],
  ];
  for (const [id, field, on] of toggles) {
    const box = $(id);
    box.checked = on;
    box.addEventListener("change", () => updateConfig(field, box.checked).catch(ignore));
  }

  const micButton = $("micbtn-check");
  micButton.checked = config?.mic_button !== false;
  micButton.addEventListener("change", () => invoke("set_mic_button", { on: micButton.checked }).catch(ignore));

  // Turning keeping off deletes what is kept, which only the core can do.
  const history = $("history-check");
  history.checked = config?.history !== false;
  history.addEventListener("change", () => invoke("set_history", { on: history.checked }).catch(ignore));
}

// ---- Personal dictionary ----

// The engine answer, or null for "no answer" (failure, or an empty body).
async function vocab(body) {
  try {
    return (await invoke("engine_call", { name: "vocab", body })) ?? null;
  } catch {
    return null;
  }
}

function renderTerms(terms) {
  if (!Array.isArray(terms)) return;
  const list = $("vocab-list");
  list.replaceChildren();
  for (const { id, term } of terms) {
    const chip = document.createElement("li");
    chip.className = "chip";
    const text = document.createElement("span");
    text.dir = "auto"; // an Arabic term reads right to left and is cut at its own end
    text.textContent = String(term ?? "");
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "✕";
    remove.title = t("dict.remove");
    remove.setAttribute("aria-label", t("dict.remove"));
    remove.addEventListener("click", async () => {
      const answer = await vocab({ action: "remove", id });
      if (answer) renderTerms(answer.terms);
    });
    chip.append(text, remove);
    list.append(chip);
  }
}

async function addTerm() {
  const input = $("vocab-input");
  const button = $("vocab-add-btn");
  const status = $("vocab-status");
  const term = input.value.trim();
  if (!term) return;
  button.disabled = true;
  const answer = await vocab({ action: "add", term });
  button.disabled = false;
  if (!answer) {
    setMicro(status, t("dict.saveFail"), "err");
    return;
  }
  if (answer.result === "limit_reached") setMicro(status, t("dict.full"), "err");
  else if (answer.result === "duplicate") setMicro(status, t("dict.dup"), "err");
  else setMicro(status, "");
  input.value = "";
  renderTerms(answer.terms);
}

async function wireDictionary() {
  $("vocab-add-btn").addEventListener("click", addTerm);
  $("vocab-input").addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      addTerm();
    }
  });
  const answer = await vocab({ action: "list" });
  if (answer) renderTerms(answer.terms);
}

// ---- Updates ----

async function checkForUpdate() {
  const button = $("btn-check-update");
  const status = $("update-status");
  button.disabled = true;
  setMicro(status, t("upd.checking"));
  try {
    const update = await invoke("check_update");
    if (update == null) {
      setMicro(status, t("upd.latest"), "ok");
      button.disabled = false;
      return;
    }
    const beta = update.channel === "beta" ? ` (${t("upd.betaTag")})` : "";
    setMicro(status, t("upd.downloading", { v: update.version }) + beta);
    await invoke("install_update");
    setMicro(status, t("upd.restart"));
    await app.relaunch();
  } catch (err) {
    if (meansNoPlatformBuild(err)) setMicro(status, t("upd.latest"), "ok");
    else setMicro(status, t("upd.fail"), "err");
    button.disabled = false;
  }
}

function wireUpdates() {
  app.version().then((v) => ($("app-version").textContent = String(v)), ignore);
  $("btn-check-update").addEventListener("click", checkForUpdate);
  // A build without an update channel (every build from source) offers no checks or switches.
  invoke("self_update_enabled").then((enabled) => {
    if (enabled !== false) return;
    for (const id of ["btn-check-update", "autoupd-row", "beta-row", "beta-hint"]) $(id).hidden = true;
    $("update-source").hidden = false;
  }, ignore);
}

// ---- Support ----

function wireSupport() {
  const card = $("support-card");
  const message = $("support-msg");
  const status = $("support-status");
  const send = $("btn-support-send");

  $("btn-support").addEventListener("click", () => {
    card.hidden = !card.hidden;
    if (card.hidden) return;
    message.value = "";
    setMicro(status, "");
    message.placeholder = t("support.placeholder");
    setText($("support-hint"), "support.hint", { follow: true });
  });

  send.addEventListener("click", async () => {
    const text = message.value.trim();
    if (!text) {
      setMicro(status, t("support.empty"), "err");
      return;
    }
    send.classList.add("loading");
    send.disabled = true;
    setMicro(status, t("support.sending"));
    try {
      await invoke("engine_call", { name: "support", body: { message: text } });
      setMicro(status, t("support.ok"), "ok");
      message.value = "";
    } catch {
      setMicro(status, t("support.fail"), "err");
    } finally {
      send.classList.remove("loading");
      send.disabled = false;
    }
  });
}

// ---- Start ----

async function start() {
  initLanguage();
  registerRefresh(checkPermissions);
  registerRefresh(refreshAfterLanguageSwitch);
  registerRefresh(renderWelcome);

  initWelcomeCard();
  wirePermissions();
  labelTapKeys();
  showTapSupport();
  initHotkeyCard();
  wireDictionary();
  wireUpdates();
  wireSupport();
  let config = null;
  try {
    config = await loadConfig();
  } catch {
    // The switches keep their defaults.
  }
  wireSwitches(config);

  showShortcut();
  checkPermissions();
}

start();
