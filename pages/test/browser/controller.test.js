import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startRig, until, pause } from "../harness.js";

let rig;
before(async () => (rig = await startRig()));
after(async () => {
  await rig.close();
  assert.deepEqual(rig.failures, [], "no page errors, unhandled rejections or failed loads");
});

const openController = (answers) => rig.open("index.html", { answers, clock: false });

test("the controller page logs the microphone answer at load", async () => {
  for (const granted of [true, false]) {
    const { page, bridge } = await openController({ request_mic_permission: granted });
    await until(() => bridge.callsOf("log_debug").length > 0);
    assert.deepEqual(bridge.callsOf("log_debug"), [{ msg: `boot mic auth: ${granted}` }]);
    await page.close();
  }
});

test("a refused microphone request logs nothing, and a failing log raises nothing", async () => {
  const refused = await openController({
    request_mic_permission: () => {
      throw "microphone unavailable";
    },
  });
  await pause(150);
  assert.deepEqual(refused.bridge.callsOf("log_debug"), []);

  const badLog = await openController({
    request_mic_permission: true,
    log_debug: () => {
      throw "log unavailable";
    },
  });
  await until(() => badLog.bridge.callsOf("log_debug").length === 1);
  await pause(100); // an unhandled rejection would show up as a page error in the after hook
});

test("the bridge hands back results, plain error texts and events", async () => {
  const { page } = await openController({
    request_mic_permission: true,
    echo: (args) => args,
    broken: () => {
      throw "set_hotkey: Alt+Space is taken";
    },
  });
  const result = await page.evaluate(async () => {
    const { invoke, listen } = await import("./bridge.js");
    const echoed = await invoke("echo", { a: 1, b: ["x"] });
    const error = await invoke("broken").catch((e) => e);
    const got = [];
    const unlisten = listen("quorvel://hud", (e) => got.push(e));
    const fire = (event, payload) =>
      window.dispatchEvent(new CustomEvent("quorvel-event", { detail: { event, payload } }));
    fire("quorvel://hud", { state: "listening" });
    fire("window-moved", { x: 1, y: 2 });
    unlisten();
    fire("quorvel://hud", { state: "done" });
    return { echoed, error, errorType: typeof error, got };
  });
  assert.deepEqual(result, {
    echoed: { a: 1, b: ["x"] },
    error: "set_hotkey: Alt+Space is taken",
    errorType: "string",
    got: [{ event: "quorvel://hud", payload: { state: "listening" } }],
  });
});
