// Shortcut capture rules: key codes to shortcut tokens, key names on the key cap, and the
// accept/reject decision.
import { PLATFORM } from "./platform.js";

// How each desktop names the modifier words of a shortcut text, and how it joins the keys.
const KEY_NAMES = {
  macos: { names: { Alt: "⌥", Shift: "⇧", Control: "⌃", Super: "⌘" }, joiner: " " },
  linux: { names: { Alt: "Alt", Shift: "Shift", Control: "Ctrl", Super: "Super" }, joiner: "+" },
};

// The modifier word each double-tap choice stands for.
export const TAP_MODIFIER_WORDS = { option: "Alt", control: "Control", shift: "Shift", command: "Super" };

// WebKitGTK names the Super keys "OSLeft"/"OSRight"; browsers today say "MetaLeft"/"MetaRight".
export const SUPER_CODES = new Set(["MetaLeft", "MetaRight", "OSLeft", "OSRight"]);
export const MODIFIER_CODES = new Set([
  "AltLeft", "AltRight", "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", ...SUPER_CODES,
]);

const NAMED_TOKENS = {
  Space: "Space", Enter: "Enter", NumpadEnter: "Enter", Tab: "Tab",
  Backquote: "`", Minus: "-", Equal: "=", BracketLeft: "[", BracketRight: "]", Semicolon: ";",
  Quote: "'", Comma: ",", Period: ".", Slash: "/", Backslash: "\\",
  ArrowUp: "Up", ArrowDown: "Down", ArrowLeft: "Left", ArrowRight: "Right",
};
const UNCHANGED = new Set([
  "Home", "End", "PageUp", "PageDown", "Insert", "Delete", "Backspace",
  "NumpadAdd", "NumpadSubtract", "NumpadMultiply", "NumpadDivide", "NumpadDecimal",
]);

const keyNames = (platform) => KEY_NAMES[platform] ?? KEY_NAMES.macos;

export const keyName = (token, platform = PLATFORM) => keyNames(platform).names[token] ?? token;

// Shortcut tokens as the key cap shows them: "Alt+Space" → "Alt+Space" here, "⌥ Space" on a Mac.
export function shownKeys(tokens, platform = PLATFORM) {
  return tokens.map((token) => keyName(token, platform)).join(keyNames(platform).joiner);
}

export function keyCapText(hotkey, platform = PLATFORM) {
  return shownKeys(String(hotkey ?? "").split("+"), platform);
}

// F1–F24: the function keys a shortcut can be registered with.
export const isFunctionKey = (code) => /^F(?:[1-9]|1[0-9]|2[0-4])$/.test(code);

// The shortcut token for a physical key code, or null when the key cannot be used.
export function keyToken(code) {
  const letterOrDigit = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(code);
  if (letterOrDigit) return letterOrDigit[1] ?? letterOrDigit[2];
  if (isFunctionKey(code) || /^Numpad[0-9]$/.test(code) || UNCHANGED.has(code)) return code;
  return NAMED_TOKENS[code] ?? null;
}

// Held modifiers in the fixed order the shortcut text uses. `superHeld` comes from the key codes
// seen going down and up, because WebKitGTK leaves metaKey false while Super is held.
export function heldModifiers({ ctrlKey, altKey, shiftKey, metaKey }, superHeld = false) {
  return [ctrlKey && "Control", altKey && "Alt", shiftKey && "Shift", (metaKey || superHeld) && "Super"]
    .filter(Boolean);
}

// What one key press during capture means:
//   {kind: "giveUp"} | {kind: "partial", shown} | {kind: "reject", textKey} | {kind: "accept", hotkey, shown}
export function captureDecision(e, superHeld = false, platform = PLATFORM) {
  if (e.key === "Escape") return { kind: "giveUp" };
  const mods = heldModifiers(e, superHeld || SUPER_CODES.has(e.code));
  if (MODIFIER_CODES.has(e.code)) return { kind: "partial", shown: shownKeys([...mods, "…"], platform) };
  const token = keyToken(e.code);
  if (mods.length === 0 && !isFunctionKey(e.code)) {
    return { kind: "reject", textKey: token ? "hk.needsMod" : "hk.unsupported" };
  }
  if (!token) return { kind: "reject", textKey: "hk.unsupported" };
  return { kind: "accept", hotkey: [...mods, token].join("+"), shown: shownKeys([...mods, token], platform) };
}
