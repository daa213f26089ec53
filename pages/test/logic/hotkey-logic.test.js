import { test } from "node:test";
import assert from "node:assert/strict";
import { captureDecision, keyCapText, keyToken } from "../../hotkey-logic.js";

test("physical key codes convert to shortcut tokens or to nothing", () => {
  const cases = [
    ["KeyA", "A"], ["KeyZ", "Z"], ["Digit0", "0"], ["Digit9", "9"],
    ["F1", "F1"], ["F12", "F12"], ["F99", "F99"], ["F100", null], ["Numpad7", "Numpad7"],
    ["Space", "Space"], ["Enter", "Enter"], ["NumpadEnter", "Enter"], ["Tab", "Tab"],
    ["Backquote", "`"], ["Minus", "-"], ["Equal", "="], ["BracketLeft", "["], ["BracketRight", "]"],
    ["Semicolon", ";"], ["Quote", "'"], ["Comma", ","], ["Period", "."], ["Slash", "/"], ["Backslash", "\\"],
    ["ArrowUp", "Up"], ["ArrowDown", "Down"], ["ArrowLeft", "Left"], ["ArrowRight", "Right"],
    ["Home", "Home"], ["PageDown", "PageDown"], ["Backspace", "Backspace"], ["NumpadDecimal", "NumpadDecimal"],
    ["CapsLock", null], ["Escape", null], ["IntlBackslash", null], ["Keya", null], ["NumpadEqual", null],
  ];
  for (const [code, token] of cases) assert.equal(keyToken(code), token, code);
});

test("key caps show modifier symbols joined by blanks", () => {
  assert.equal(keyCapText("Alt+Space"), "⌥ Space");
  assert.equal(keyCapText("Control+Shift+Super+K"), "⌃ ⇧ ⌘ K");
  assert.equal(keyCapText("Hyper+F5"), "Hyper F5");
});

const press = (code, mods = {}, key = code) => ({
  code, key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods,
});

test("a key press during capture is accepted, rejected, partial or gives up", () => {
  const cases = [
    [press("Space", { ctrlKey: true, shiftKey: true }, " "),
      { kind: "accept", hotkey: "Control+Shift+Space", shown: "⌃ ⇧ Space" }],
    [press("F5"), { kind: "accept", hotkey: "F5", shown: "F5" }],
    [press("F5", { shiftKey: true }), { kind: "accept", hotkey: "Shift+F5", shown: "⇧ F5" }],
    // Modifier words always come in one order, whatever order they were pressed in.
    [press("KeyK", { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }, "k"),
      { kind: "accept", hotkey: "Control+Alt+Shift+Super+K", shown: "⌃ ⌥ ⇧ ⌘ K" }],
    [press("KeyA", {}, "a"), { kind: "reject", textKey: "hk.needsMod" }],
    [press("CapsLock"), { kind: "reject", textKey: "hk.unsupported" }],
    [press("CapsLock", { ctrlKey: true }), { kind: "reject", textKey: "hk.unsupported" }],
    [press("AltLeft", { altKey: true }, "Alt"), { kind: "partial", shown: "⌥ …" }],
    [press("ShiftRight", { ctrlKey: true, shiftKey: true }, "Shift"), { kind: "partial", shown: "⌃ ⇧ …" }],
    [press("Escape", { ctrlKey: true }, "Escape"), { kind: "giveUp" }],
  ];
  for (const [event, expected] of cases) assert.deepEqual(captureDecision(event), expected, JSON.stringify(event));
});
