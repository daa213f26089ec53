// The shortcut card: the key cap with its capture of a new shortcut, and the start-up failure notice.
import { invoke } from "./bridge.js";
import { loadConfig } from "./config.js";
import { t } from "./i18n.js";
import { MODIFIER_CODES, SUPER_CODES, captureDecision, heldModifiers, keyCapText } from "./hotkey-logic.js";

const IDLE_MS = 20000;
const REJECT_SHOW_MS = 2200;
const GIVE_UP_CLEAR_MS = 3000;
const RESULT_CLEAR_MS = 4000;
const REFRESH_MS = 15000;
const KEEP_ERROR_CHARS = 60;

const keycap = document.getElementById("hotkey");
const statusLine = document.getElementById("hotkeyStatus");

let capturing = false;
let prompting = false; // the key cap shows hk.press, not a partial "Ctrl+Shift+…"
let captureCount = 0; // tells a late clear timer whether a newer capture has started since
let idleTimer = null;
let rejectTimer = null;
// Super keys down during this capture, by code: WebKitGTK's events never say Super is held.
const superDown = new Set();

function setStatus(text, { error = false, nudge = false } = {}) {
  statusLine.textContent = text;
  statusLine.classList.toggle("err", error);
  statusLine.classList.remove("nudge");
  if (nudge) {
    void statusLine.offsetWidth; // restarts the animation when the same error comes twice
    statusLine.classList.add("nudge");
  }
}

// An answer that arrives once a capture has begun is stale: a slow core (a loaded machine) can
// answer a refresh asked for just before the click, and must not replace the capture's prompt.
function captureBeganSince(seen) {
  return capturing || captureCount !== seen;
}

async function showKeycap() {
  const seen = captureCount;
  try {
    const { hotkey } = await loadConfig();
    if (!captureBeganSince(seen)) keycap.textContent = keyCapText(hotkey);
  } catch {
    // Keep whatever the key cap shows.
  }
}

// What this session offers; a core that cannot tell is taken to offer both.
export async function shortcutSupport() {
  return (await invoke("shortcut_support").catch(() => null)) ?? { shortcut: true, double_tap: true };
}

// A shortcut that failed to register at start-up stays flagged until a change succeeds. Where the
// session gives apps no shortcut at all, the line says how to bind the app's command instead. One
// the desktop still asks the user to confirm, in a dialog of its own, says so until confirmed.
async function showRegistrationFailure() {
  const seen = captureCount;
  try {
    if (!(await shortcutSupport()).shortcut) {
      if (!captureBeganSince(seen)) setStatus(t("hk.bindToggle"));
      return;
    }
    const [failure, confirming] = await Promise.all([
      invoke("hotkey_status"),
      invoke("hotkey_confirmation").catch(() => false),
    ]);
    if (captureBeganSince(seen)) return;
    if (failure != null) setStatus(t("hk.regFail"), { error: true });
    else if (confirming) setStatus(t("hk.confirm"));
    else if (statusLine.textContent === t("hk.confirm")) setStatus("");
  } catch {
    // A failing status query leaves the line as it is.
  }
}

// A capture's closing message stays for a while unless a newer capture has started meanwhile.
function clearStatusLater(ms) {
  const seen = captureCount;
  setTimeout(() => {
    if (captureCount !== seen || capturing) return;
    setStatus("");
    showRegistrationFailure();
  }, ms);
}

export function showShortcut() {
  showKeycap();
  showRegistrationFailure();
}

// After a language switch: a running capture keeps its prompt, now in the new language.
export function refreshAfterLanguageSwitch() {
  if (!capturing) {
    showShortcut();
    return;
  }
  if (prompting) showPrompt();
  if (!statusLine.classList.contains("err")) setStatus(t("hk.recHint"));
}

// Background refreshes must not overwrite the key cap while a capture is showing its prompt.
function refreshUnlessCapturing() {
  if (!capturing) showShortcut();
}

function showPrompt() {
  keycap.textContent = t("hk.press");
  prompting = true;
}

function restartIdle() {
  clearTimeout(idleTimer);
  idleTimer = setTimeout(() => giveUp(t("hk.cancelled")), IDLE_MS);
}

function endCapture() {
  capturing = false;
  superDown.clear();
  window.removeEventListener("keydown", onKeyDown, true);
  window.removeEventListener("keyup", onKeyUp, true);
  window.removeEventListener("blur", onBlur);
  clearTimeout(idleTimer);
  clearTimeout(rejectTimer);
  keycap.classList.remove("recording");
  setStatus("");
}

function giveUp(message) {
  endCapture();
  setStatus(message);
  clearStatusLater(GIVE_UP_CLEAR_MS);
  showKeycap();
}

function reject(message) {
  restartIdle();
  showPrompt();
  setStatus(message, { error: true, nudge: true });
  clearTimeout(rejectTimer);
  rejectTimer = setTimeout(() => {
    if (capturing) setStatus(t("hk.recHint"));
  }, REJECT_SHOW_MS);
}

async function accept(hotkey, shown) {
  endCapture();
  try {
    await invoke("set_hotkey", { hotkey });
    keycap.textContent = shown;
    setStatus(t("hk.updated"));
  } catch (err) {
    setStatus(`✗ ${String(err).slice(0, KEEP_ERROR_CHARS)} — ${t("hk.keepOld")}`, { error: true, nudge: true });
    showKeycap();
  }
  clearStatusLater(RESULT_CLEAR_MS);
}

function onKeyDown(e) {
  e.preventDefault();
  e.stopImmediatePropagation();
  restartIdle();
  if (SUPER_CODES.has(e.code)) superDown.add(e.code);
  const decision = captureDecision(e, superDown.size > 0);
  switch (decision.kind) {
    case "giveUp":
      giveUp("");
      break;
    case "partial":
      keycap.textContent = decision.shown;
      prompting = false;
      break;
    case "reject":
      reject(t(decision.textKey));
      break;
    case "accept":
      accept(decision.hotkey, decision.shown);
      break;
  }
}

// Once every modifier is up again, a partial "⌃ ⇧ …" display goes back to the prompt.
function onKeyUp(e) {
  superDown.delete(e.code);
  if (!MODIFIER_CODES.has(e.code) || heldModifiers(e, superDown.size > 0).length > 0) return;
  if (!prompting) showPrompt();
}

function onBlur() {
  giveUp(t("hk.cancelled"));
}

function startCapture() {
  if (capturing) return;
  capturing = true;
  captureCount += 1;
  keycap.classList.add("recording");
  showPrompt();
  setStatus(t("hk.recHint"));
  restartIdle();
  window.addEventListener("keydown", onKeyDown, true);
  window.addEventListener("keyup", onKeyUp, true);
  window.addEventListener("blur", onBlur);
}

export function initHotkeyCard() {
  keycap.addEventListener("click", startCapture);
  // Keyboard users start a capture with Enter; a key release never does, so the accepted
  // shortcut's own key going up cannot start a new capture.
  keycap.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !capturing) {
      e.preventDefault();
      startCapture();
    }
  });
  window.addEventListener("focus", refreshUnlessCapturing);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") refreshUnlessCapturing();
  });
  setInterval(() => {
    if (document.visibilityState === "visible") refreshUnlessCapturing();
  }, REFRESH_MS);
}
