// Dictation button page: a click toggles dictation, a drag moves the window and saves where it settles.
import { invoke, listen, win, markOpaqueWindow } from "./bridge.js";
import { EXPAND_HOLD_MS, SAVE_DEBOUNCE_MS, isDrag } from "./mic-logic.js";

markOpaqueWindow();

const btn = document.getElementById("btn");
let expandTimer = null;
let press = null;
let dragging = false;
let saveTimer = null;

// The disc stays large until 1.5 s after the last mouse event; there is no exit handler.
function mouseActivity() {
  btn.classList.add("expanded");
  clearTimeout(expandTimer);
  expandTimer = setTimeout(() => btn.classList.remove("expanded"), EXPAND_HOLD_MS);
}

window.addEventListener("mousemove", (e) => {
  mouseActivity();
  if (press && !dragging && isDrag(press, e.screenX, e.screenY)) {
    dragging = true;
    win.startDragging().catch(() => {});
  }
});

window.addEventListener("mousedown", (e) => {
  mouseActivity();
  if (e.button !== 0) return;
  press = { x: e.screenX, y: e.screenY };
  dragging = false;
});

window.addEventListener("mouseup", () => {
  if (!press) return;
  const wasDrag = dragging;
  press = null;
  dragging = false;
  if (!wasDrag) invoke("ui_toggle_ptt").catch(() => {});
});

win.onMoved(({ x, y }) => {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => invoke("save_mic_pos", { x, y }).catch(() => {}), SAVE_DEBOUNCE_MS);
});

listen("quorvel://hud", ({ payload }) => {
  const state = payload?.state;
  btn.classList.toggle("listening", state === "listening");
  btn.classList.toggle("processing", state === "processing");
});
