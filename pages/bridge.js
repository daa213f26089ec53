// The one way a page reaches the core: commands through the native message handler, events as DOM events.

const EVENT_NAME = "quorvel-event";

// Calls a core or shell command. Resolves with its JSON result; rejects with the core's error text
// unchanged (a plain string, never an Error object), so pages can show or match it as it is.
export async function invoke(cmd, args = {}) {
  const native = window.webkit?.messageHandlers?.native;
  if (!native) throw "native bridge unavailable";
  try {
    return await native.postMessage({ cmd, args });
  } catch (err) {
    throw typeof err === "string" ? err : err instanceof Error ? err.message : String(err);
  }
}

// Calls handler({event, payload}) for each core event with that name; returns the unlisten function.
export function listen(eventName, handler) {
  const onEvent = (e) => {
    const detail = e.detail;
    if (detail && detail.event === eventName) handler({ event: detail.event, payload: detail.payload });
  };
  window.addEventListener(EVENT_NAME, onEvent);
  return () => window.removeEventListener(EVENT_NAME, onEvent);
}

// Built-in window operations; each acts on the calling page's own window.
export const win = {
  show: () => invoke("window_show"),
  hide: () => invoke("window_hide"),
  setFocus: () => invoke("window_set_focus"),
  setIgnoreCursorEvents: (ignore) => invoke("window_set_ignore_cursor_events", { ignore }),
  setPosition: (x, y) => invoke("window_set_position", { x, y }),
  startDragging: () => invoke("window_start_dragging"),
  outerPosition: () => invoke("window_outer_position"),
  scaleFactor: () => invoke("window_scale_factor"),
  isVisible: () => invoke("window_is_visible"),
  onMoved: (handler) => listen("window-moved", ({ payload }) => handler(payload)),
};

export const app = {
  version: () => invoke("app_version"),
  relaunch: () => invoke("process_relaunch"),
};

// Without a compositor the shell loads overlay pages with "?opaque" so they can paint a solid look
// instead of relying on a transparent window (which would show black around the shape).
export function markOpaqueWindow() {
  if (new URLSearchParams(location.search).has("opaque")) document.documentElement.classList.add("opaque");
}
