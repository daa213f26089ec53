// Dictation button constants and the click-or-drag rule; pure, so node can test it directly.

export const EXPAND_HOLD_MS = 1500;
export const SAVE_DEBOUNCE_MS = 400;
export const DRAG_THRESHOLD_PX = 6;

// A press that moved more than the threshold (summed screen distances) becomes a window drag.
export function isDrag(press, x, y) {
  return Math.abs(x - press.x) + Math.abs(y - press.y) > DRAG_THRESHOLD_PX;
}
