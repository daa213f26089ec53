// HUD page: shows each "quorvel://hud" event as it comes, in the settings page's language; every
// event first resets what the last one started.
import { listen, win, markOpaqueWindow } from "./bridge.js";
import {
  PROCESS_WORD_KEYS, ERROR_FALLBACK_MESSAGE,
  DONE_HIDE_MS, CANCEL_HIDE_MS, ERROR_HIDE_MS, ROTATE_MS, ENGLISH_CUT, RAW_ERROR_CUT,
  errorTextKey, hudLanguageFromStored, cut, recordedPart,
} from "./hud-logic.js";
import { LANG_STORAGE_KEY, lookup } from "./texts.js";

markOpaqueWindow();
const opaque = document.documentElement.classList.contains("opaque");

const $ = (id) => document.getElementById(id);
const pill = $("pill");
const closeButton = $("hud-x");
const stage = $("stage");
const wave = $("wave");
const status = $("status");
const line = $("line");
const arabic = $("arabic");

let hideTimer = null;
let rotateTimer = null;
let wordIndex = 0;
let lang = "ar";

// Read at every event, so a switch on the settings page shows on the next state.
function readLanguage() {
  try {
    return hudLanguageFromStored(localStorage.getItem(LANG_STORAGE_KEY));
  } catch {
    return "ar";
  }
}

const t = (key, values) => lookup(lang, key, values);

function cancelHide() {
  clearTimeout(hideTimer);
  hideTimer = null;
}

function stopRotation() {
  clearInterval(rotateTimer);
  rotateTimer = null;
}

// An opaque window would sit on screen as a dark bar, so it is only shown while the pill is.
function setPillOn(on) {
  pill.classList.toggle("on", on);
  if (opaque) (on ? win.show() : win.hide()).catch(() => {});
}

function show({ withStage, slow, withLine }) {
  setPillOn(true);
  stage.classList.toggle("on", withStage);
  wave.classList.toggle("on", withStage);
  wave.classList.toggle("slow", slow);
  if (!withStage) status.className = "";
  line.classList.toggle("on", withLine);
}

function showWord(word, cls) {
  status.className = `on ${cls}`;
  status.textContent = word;
}

function mark(kind, sign, text) {
  const span = document.createElement("span");
  span.className = `mark ${kind}`;
  span.textContent = sign;
  line.replaceChildren(span, ` ${text}`);
}

// Clicks pass through the window except while the close button must be reachable.
function dismissMode(on) {
  closeButton.classList.toggle("on", on);
  win.setIgnoreCursorEvents(!on).catch(() => {});
}

function dismiss() {
  cancelHide();
  setPillOn(false);
  dismissMode(false);
}

function startRotation() {
  stopRotation();
  wordIndex = 0;
  showWord(t(PROCESS_WORD_KEYS[wordIndex]), "proc");
  rotateTimer = setInterval(() => {
    wordIndex = (wordIndex + 1) % PROCESS_WORD_KEYS.length;
    showWord(t(PROCESS_WORD_KEYS[wordIndex]), "proc");
  }, ROTATE_MS);
}

function hideAfter(ms, action = () => setPillOn(false)) {
  hideTimer = setTimeout(() => {
    hideTimer = null;
    action();
  }, ms);
}

function onHud(payload) {
  const p = payload ?? {};
  lang = readLanguage();
  document.documentElement.lang = lang;
  cancelHide();
  stopRotation();
  arabic.classList.remove("on");
  arabic.textContent = "";
  dismissMode(false);

  switch (p.state) {
    case "listening":
      show({ withStage: true, slow: false, withLine: false });
      showWord(t("hud.listening"), "listen");
      break;
    case "processing":
      show({ withStage: true, slow: true, withLine: false });
      startRotation();
      break;
    case "done": {
      show({ withStage: false, slow: false, withLine: true });
      mark("ok", "✓", cut(p.english, ENGLISH_CUT));
      const second = p.arabic == null ? "" : String(p.arabic);
      arabic.textContent = second;
      arabic.classList.toggle("on", second !== "");
      hideAfter(DONE_HIDE_MS);
      break;
    }
    case "canceled":
      show({ withStage: false, slow: false, withLine: true });
      mark("err", "✕", t("hud.cancelled"));
      hideAfter(CANCEL_HIDE_MS);
      break;
    case "error": {
      const message = p.message == null ? ERROR_FALLBACK_MESSAGE : String(p.message);
      show({ withStage: false, slow: false, withLine: true });
      mark("err", "✗", t(errorTextKey(message), { v: recordedPart(message) }));
      arabic.textContent = cut(message, RAW_ERROR_CUT);
      arabic.classList.add("on");
      dismissMode(true);
      hideAfter(ERROR_HIDE_MS, dismiss);
      break;
    }
    default:
      dismiss();
  }
}

listen("quorvel://hud", ({ payload }) => onHud(payload));
closeButton.addEventListener("click", dismiss);

// The shell may show the window (start-up, dictation start) while nothing is on the pill.
if (opaque) {
  const hideIdle = () => {
    if (document.visibilityState === "visible" && !pill.classList.contains("on")) win.hide().catch(() => {});
  };
  document.addEventListener("visibilitychange", hideIdle);
  hideIdle();
}
