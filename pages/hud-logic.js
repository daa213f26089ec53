// The HUD's language, its error-message table and the result cuts; pure, so node can test it directly.
import { languageFromStored } from "./texts.js";

export const PROCESS_WORD_KEYS = ["hud.analysing", "hud.translating", "hud.polishing"];
export const ERROR_FALLBACK_MESSAGE = "error";

export const DONE_HIDE_MS = 3000;
export const CANCEL_HIDE_MS = 1200;
export const ERROR_HIDE_MS = 20000;
export const ROTATE_MS = 1100;
export const ENGLISH_CUT = 60;
export const RAW_ERROR_CUT = 70;

// The HUD speaks the language chosen on the settings page; before any choice it is Arabic.
export function hudLanguageFromStored(value) {
  return value == null ? "ar" : languageFromStored(value);
}

// First match wins, so a message naming both a time-out and the engine reads as a time-out.
// Each desktop's wording of a message is listed, so one table serves every build.
const ERROR_KEYS = [
  // Before the time-out and service patterns: the engine failed, but the recording is kept.
  [["engine busy — recording kept"], "hud.err.engineBusyKept"],
  [["recording kept"], "hud.err.keptForRetry"],
  // The engine refused for load (HTTP 429), before the generic engine pattern below.
  [["engine busy"], "hud.err.engineBusy"],
  [["no recording to retry"], "hud.err.nothingToRetry"],
  [["microphone stopped"], "hud.err.micStopped"],
  [["request timeout"], "hud.err.timeout"],
  [["empty speech", "empty result"], "hud.err.noSpeech"],
  [["no audio captured"], "hud.err.noAudio"],
  [["not recording"], "hud.err.notRecording"],
  [["no virtual keyboard"], "hud.err.copiedNoKeyboard"],
  [["allow Accessibility", "auto-paste needs"], "hud.err.copiedNoPaste"],
  [["⌘V to paste", "Ctrl+V to paste"], "hud.err.pasteByHand"],
  [["mic access needed"], "hud.err.micAccess"],
  [["ready — paste with"], "hud.err.readyToPaste"],
  [["rewrite broke off"], "hud.err.rewriteBrokeOff"],
  [["no dictation to paste"], "hud.err.nothingToPaste"],
  [["stt", "rewrite", "engine", "unreachable"], "hud.err.service"],
];

// The text key of what the HUD says about an error message.
export function errorTextKey(message) {
  const lower = String(message).toLowerCase();
  for (const [patterns, key] of ERROR_KEYS) {
    if (patterns.some((p) => lower.includes(p.toLowerCase()))) return key;
  }
  return "hud.err.unknown";
}

// Cuts by UTF-16 code units like String.slice, without an ellipsis; absent text becomes empty.
export function cut(text, max) {
  return text == null ? "" : String(text).slice(0, max);
}

// How much a recording that broke off held ("1.9 s of 4.5 s"), for the text that says so.
export function recordedPart(message) {
  const found = /recorded (.+)$/.exec(String(message));
  return found ? found[1] : "";
}
