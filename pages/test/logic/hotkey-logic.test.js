import { test } from "node:test";
import assert from "node:assert/strict";
import { captureDecision, keyCapText, keyToken } from "../../hotkey-logic.js";

test("physical key codes convert to shortcut tokens or to nothing", () => {
  const cases = [
    ["KeyA", "A"], ["KeyZ", "Z"], ["Digit0", "0"], ["Digit9", "9"],
    // The core registers F1–F24 and refuses the rest, so the page offers no more.
    ["F1", "F1"], ["F12", "F12"], ["F24", "F24"], ["F25", null], ["F99", null], ["F0", null], ["F100", null],
    ["Numpad7", "Numpad7"],
    ["Space", "Space"], ["Enter", "Enter"], ["NumpadEnter", "Enter"], ["Tab", "Tab"],
    ["Backquote", "`"], ["Minus", "-"], ["Equal", "="], ["BracketLeft", "["], ["BracketRight", "]"],
    ["Semicolon", ";"], ["Quote", "'"], ["Comma", ","], ["Period", "."], ["Slash", "/"], ["Backslash", "\\"],
    ["ArrowUp", "Up"], ["ArrowDown", "Down"], ["ArrowLeft", "Left"], ["ArrowRight", "Right"],
    ["Home", "Home"], ["PageDown", "PageDown"], ["Backspace", "Backspace"], ["NumpadDecimal", "NumpadDecimal"],
    ["CapsLock", null], ["Escape", null], ["IntlBackslash", null], ["Keya", null], ["NumpadEqual", null],
  ];
  for (const [code, token] of cases) assert.equal(keyToken(code), token, code);
});

test("key caps read as each desktop names its keys; the stored text is not changed", () => {
  const cases = [
    ["Alt+Space", "Alt+Space", "⌥ Space"],
    ["Control+Shift+Super+K", "Ctrl+Shift+Super+K", "⌃ ⇧ ⌘ K"],
    ["Hyper+F5", "Hyper+F5", "Hyper F5"],
    ["F7", "F7", "F7"],
  ];
  for (const [stored, linux, macos] of cases) {
    assert.equal(keyCapText(stored, "linux"), linux, stored);
    assert.equal(keyCapText(stored, "macos"), macos, stored);
  }
  assert.equal(keyCapText("Alt+Space"), "Alt+Space", "this build is for Linux");
});

const press = (code, mods = {}, key = code) => ({
  code, key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods,
});

test("a key press during capture is accepted, rejected, partial or gives up", () => {
  const cases = [
    [press("Space", { ctrlKey: true, shiftKey: true }, " "),
      { kind: "accept", hotkey: "Control+Shift+Space", shown: "Ctrl+Shift+Space" }],
    [press("F5"), { kind: "accept", hotkey: "F5", shown: "F5" }],
    [press("F5", { shiftKey: true }), { kind: "accept", hotkey: "Shift+F5", shown: "Shift+F5" }],
    [press("F30"), { kind: "reject", textKey: "hk.unsupported" }],
    [press("F30", { ctrlKey: true }), { kind: "reject", textKey: "hk.unsupported" }],
    // Modifier words always come in one order, whatever order they were pressed in.
    [press("KeyK", { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }, "k"),
      { kind: "accept", hotkey: "Control+Alt+Shift+Super+K", shown: "Ctrl+Alt+Shift+Super+K" }],
    [press("KeyA", {}, "a"), { kind: "reject", textKey: "hk.needsMod" }],
    [press("CapsLock"), { kind: "reject", textKey: "hk.unsupported" }],
    [press("CapsLock", { ctrlKey: true }), { kind: "reject", textKey: "hk.unsupported" }],
    [press("AltLeft", { altKey: true }, "Alt"), { kind: "partial", shown: "Alt+…" }],
    [press("ShiftRight", { ctrlKey: true, shiftKey: true }, "Shift"), { kind: "partial", shown: "Ctrl+Shift+…" }],
    [press("Escape", { ctrlKey: true }, "Escape"), { kind: "giveUp" }],
  ];
  for (const [event, expected] of cases) assert.deepEqual(captureDecision(event), expected, JSON.stringify(event));
  assert.deepEqual(captureDecision(press("Space", { ctrlKey: true, shiftKey: true }, " "), false, "macos"),
    { kind: "accept", hotkey: "Control+Shift+Space", shown: "⌃ ⇧ Space" });
  assert.deepEqual(captureDecision(press("AltLeft", { altKey: true }, "Alt"), false, "macos"),
    { kind: "partial", shown: "⌥ …" });
});

// WebKitGTK reports Super as code "OSLeft"/"OSRight" with metaKey false, also on later keys.
test("Super counts whether the event says so or only its key code was seen", () => {
  const cases = [
    [press("OSLeft", {}, "Super"), false, { kind: "partial", shown: "Super+…" }],
    [press("OSRight", { ctrlKey: true }, "Super"), false, { kind: "partial", shown: "Ctrl+Super+…" }],
    [press("MetaLeft", { metaKey: true }, "Meta"), false, { kind: "partial", shown: "Super+…" }],
    [press("KeyA", {}, "a"), true, { kind: "accept", hotkey: "Super+A", shown: "Super+A" }],
    [press("KeyA", { metaKey: true }, "a"), false, { kind: "accept", hotkey: "Super+A", shown: "Super+A" }],
    [press("Space", { altKey: true }, " "), true, { kind: "accept", hotkey: "Alt+Super+Space", shown: "Alt+Super+Space" }],
    [press("KeyA", {}, "a"), false, { kind: "reject", textKey: "hk.needsMod" }],
  ];
  for (const [event, superHeld, expected] of cases) {
    assert.deepEqual(captureDecision(event, superHeld), expected, `${JSON.stringify(event)} super=${superHeld}`);
  }
});
