// Stands in for the native shell under test: a fake window.webkit.messageHandlers.native in the page,
// whose calls are recorded and answered here in node from a table the test sets.

const NATIVE_BINDING = "__quorvelNative";

// Runs in the page before its scripts: WebKit's handler resolves with the result or rejects with an Error.
function pageSide(binding) {
  window.webkit = {
    messageHandlers: {
      native: {
        async postMessage(msg) {
          const reply = await window[binding](msg);
          if ("error" in reply) throw new Error(reply.error);
          return reply.value;
        },
      },
    },
  };
}

export const DEFAULT_ANSWERS = {
  window_show: null,
  window_hide: null,
  window_set_focus: null,
  window_set_ignore_cursor_events: null,
  window_start_dragging: null,
  log_debug: null,
};

// answers: command → value, or a function (args) → value | Promise; a thrown string rejects the call.
export async function installMockBridge(page, answers = {}) {
  const table = { ...DEFAULT_ANSWERS, ...answers };
  const calls = [];
  await page.exposeFunction(NATIVE_BINDING, async ({ cmd, args }) => {
    calls.push({ cmd, args });
    if (!(cmd in table)) return { error: `unknown command: ${cmd}` };
    const answer = table[cmd];
    try {
      const value = typeof answer === "function" ? await answer(args) : answer;
      return { value: value ?? null };
    } catch (err) {
      return { error: typeof err === "string" ? err : String(err?.message ?? err) };
    }
  });
  await page.addInitScript(pageSide, NATIVE_BINDING);
  return {
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    answer(cmd, value) {
      table[cmd] = value;
    },
    emit: (event, payload) =>
      page.evaluate(
        ([event, payload]) =>
          window.dispatchEvent(new CustomEvent("quorvel-event", { detail: { event, payload } })),
        [event, payload],
      ),
  };
}
