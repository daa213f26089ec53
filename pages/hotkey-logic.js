// Shortcut capture rules: key codes to shortcut tokens, key-cap symbols and the accept/reject decision.

const SYMBOLS = { Alt: "⌥", Shift: "⇧", Control: "⌃", Super: "⌘" };

export const MODIFIER_CODES = new Set([
  "AltLeft", "AltRight", "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "MetaLeft", "MetaRight",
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

export const symbolFor = (token) => SYMBOLS[token] ?? token;

// "Alt+Space" → "⌥ Space".
export function keyCapText(hotkey) {
  return String(hotkey ?? "").split("+").map(symbolFor).join(" ");
}

export const isFunctionKey = (code) => /^F\d{1,2}$/.test(code);

// The shortcut token for a physical key code, or null when the key cannot be used.
export function keyToken(code) {
  const letterOrDigit = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(code);
  if (letterOrDigit) return letterOrDigit[1] ?? letterOrDigit[2];
  if (isFunctionKey(code) || /^Numpad[0-9]$/.test(code) || UNCHANGED.has(code)) return code;
  return NAMED_TOKENS[code] ?? null;
}

// Held modifiers in the fixed order the shortcut text uses.
export function heldModifiers({ ctrlKey, altKey, shiftKey, metaKey }) {
  return [ctrlKey && "Control", altKey && "Alt", shiftKey && "Shift", metaKey && "Super"].filter(Boolean);
}

// What one key press during capture means:
//   {kind: "giveUp"} | {kind: "partial", shown} | {kind: "reject", textKey} | {kind: "accept", hotkey, shown}
export function captureDecision(e) {
  if (e.key === "Escape") return { kind: "giveUp" };
  const mods = heldModifiers(e);
  if (MODIFIER_CODES.has(e.code)) return { kind: "partial", shown: [...mods.map(symbolFor), "…"].join(" ") };
  const token = keyToken(e.code);
  if (mods.length === 0 && !isFunctionKey(e.code)) {
    return { kind: "reject", textKey: token ? "hk.needsMod" : "hk.unsupported" };
  }
  if (!token) return { kind: "reject", textKey: "hk.unsupported" };
  return { kind: "accept", hotkey: [...mods, token].join("+"), shown: [...mods.map(symbolFor), token].join(" ") };
}
