import { test } from "node:test";
import assert from "node:assert/strict";
import { cut, errorTextKey, hudLanguageFromStored, recordedPart } from "../../hud-logic.js";

test("error messages map to their text, first pattern winning, case ignored", () => {
  const cases = [
    ["microphone stopped — recorded 1.9 s of 4.5 s", "hud.err.micStopped"],
    ["engine request timeout", "hud.err.timeout"], // names the engine too, but the time-out comes first
    ["Request Timeout", "hud.err.timeout"],
    ["EMPTY SPEECH", "hud.err.noSpeech"],
    ["transcribe: empty result", "hud.err.noSpeech"],
    ["no audio captured (stt skipped)", "hud.err.noAudio"],
    ["not recording", "hud.err.notRecording"],
    ["text copied — allow Accessibility to paste", "hud.err.copiedNoPaste"],
    ["copied — auto-paste needs X11 with the XTEST extension", "hud.err.copiedNoPaste"],
    ["copied — this compositor offers no virtual keyboard to auto-paste", "hud.err.copiedNoKeyboard"],
    ["text copied — press ⌘V to paste", "hud.err.pasteByHand"],
    ["copied — Ctrl+V to paste", "hud.err.pasteByHand"],
    ["Mic access needed", "hud.err.micAccess"],
    ["mic access needed — no default input in PulseAudio/PipeWire; choose one in the sound settings", "hud.err.micAccess"],
    ["ready — paste with Paste last dictation in the tray", "hud.err.readyToPaste"],
    // names the rewrite too, but is not a service failure
    ["rewrite broke off — transcript kept: Paste last dictation in the tray", "hud.err.rewriteBrokeOff"],
    ["no dictation to paste yet", "hud.err.nothingToPaste"],
    // the core's kept-for-retry text wins over the service and time-out words a reason may carry
    ["not transcribed — recording kept: Retry last dictation in the tray", "hud.err.keptForRetry"],
    ["request timeout — recording kept", "hud.err.keptForRetry"],
    ["engine 503 — Recording Kept", "hud.err.keptForRetry"],
    ["no recording to retry yet", "hud.err.nothingToRetry"],
    // a 429: the busy texts win over the kept-for-retry and engine words they carry
    ["engine busy — recording kept: Retry last dictation in the tray", "hud.err.engineBusyKept"],
    ["engine busy: engine 429: too many requests: at most 2 a minute for this credential", "hud.err.engineBusy"],
    ["stt session failed", "hud.err.service"],
    ["rewrite stream broke", "hud.err.service"],
    ["engine: status 502", "hud.err.service"],
    ["host unreachable", "hud.err.service"],
    ["disk full", "hud.err.unknown"],
    ["", "hud.err.unknown"],
  ];
  for (const [message, expected] of cases) assert.equal(errorTextKey(message), expected, message);
});

test("the HUD speaks the settings page's language, Arabic before any choice", () => {
  for (const [stored, lang] of [[null, "ar"], ["ar", "ar"], ["en", "en"], ["fr", "en"]]) {
    assert.equal(hudLanguageFromStored(stored), lang, String(stored));
  }
});

test("cut counts UTF-16 code units and adds no ellipsis", () => {
  assert.equal(cut("x".repeat(61), 60), "x".repeat(60));
  assert.equal(cut("short", 60), "short");
  assert.equal(cut("😀".repeat(31), 60), "😀".repeat(30)); // each emoji is two units
  assert.equal(cut("a" + "😀".repeat(35), 70).length, 70);
  assert.equal(cut(undefined, 60), "");
  assert.equal(cut(null, 70), "");
});

test("a microphone that stopped says how much was recorded", () => {
  assert.equal(recordedPart("microphone stopped — recorded 1.9 s of 4.5 s"), "1.9 s of 4.5 s");
  assert.equal(recordedPart("engine 500"), "");
});
