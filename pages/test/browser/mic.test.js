import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startRig, shotsDir, until, pause } from "../harness.js";

let rig;
before(async () => (rig = await startRig()));
after(async () => {
  await rig.close();
  assert.deepEqual(rig.failures, []);
});

const openMic = () => rig.open("mic.html", { viewport: { width: 56, height: 56 }, answers: { ui_toggle_ptt: null, save_mic_pos: null } });
const classes = (page) => page.evaluate(() => [...document.getElementById("btn").classList].sort().join(" "));

test("a press that moves 6 px or less is a click; more starts one native drag and no toggle", async () => {
  const cases = [
    // [dx, dy, toggles, drags]
    [2, 1, 1, 0],
    [6, 0, 1, 0],
    [-3, 3, 1, 0],
    [5, 2, 0, 1],
    [0, -7, 0, 1],
  ];
  for (const [dx, dy, toggles, drags] of cases) {
    const { page, bridge } = await openMic();
    await page.mouse.move(28, 28);
    await page.mouse.down();
    await page.mouse.move(28 + dx, 28 + dy);
    if (drags) await page.mouse.move(28 + 2 * dx, 28 + 2 * dy); // a drag starts only once
    await page.mouse.up();
    await until(() => bridge.calls.some((c) => c.cmd === "ui_toggle_ptt" || c.cmd === "window_start_dragging"));
    await pause();
    const label = `moved ${dx},${dy}`;
    assert.equal(bridge.callsOf("ui_toggle_ptt").length, toggles, label);
    assert.equal(bridge.callsOf("window_start_dragging").length, drags, label);
    await page.close();
  }
});

test("a right-button press neither drags nor toggles", async () => {
  const { page, bridge } = await openMic();
  await page.mouse.move(28, 28);
  await page.mouse.down({ button: "right" });
  await page.mouse.move(45, 45);
  await page.mouse.up({ button: "right" });
  await pause();
  assert.equal(bridge.callsOf("ui_toggle_ptt").length, 0);
  assert.equal(bridge.callsOf("window_start_dragging").length, 0);
  assert.match(await classes(page), /expanded/, "any press still counts as mouse activity");
});

test("window moves save once, 400 ms after the last one, with the final position", async () => {
  const { page, bridge } = await openMic();
  await bridge.emit("window-moved", { x: 100, y: 200 });
  await page.clock.runFor(300);
  await bridge.emit("window-moved", { x: 140, y: 260 });
  await page.clock.runFor(399);
  await pause();
  assert.deepEqual(bridge.callsOf("save_mic_pos"), []);
  await page.clock.runFor(1);
  await until(() => bridge.callsOf("save_mic_pos").length > 0);
  await page.clock.runFor(2000);
  await pause();
  assert.deepEqual(bridge.callsOf("save_mic_pos"), [{ x: 140, y: 260 }]);
});

test("the disc grows with mouse activity for 1.5 s and follows listening and processing", async () => {
  const { page, bridge } = await openMic();
  assert.equal(await classes(page), "");
  await page.mouse.move(20, 20);
  await page.clock.runFor(1000);
  await page.mouse.move(22, 22);
  await page.clock.runFor(1499);
  assert.equal(await classes(page), "expanded", "the hold restarts with each mouse event");
  await page.clock.runFor(1);
  assert.equal(await classes(page), "");

  const hud = (state) => bridge.emit("quorvel://hud", { state });
  const seen = [];
  for (const state of ["listening", "processing", "done", "listening", "canceled", "processing", "error", "listening", "hide"]) {
    await hud(state);
    seen.push(await classes(page));
  }
  assert.deepEqual(seen, ["listening", "processing", "", "listening", "", "processing", "", "listening", ""]);
});

test("screenshots of the button at rest, expanded, listening and processing", async () => {
  const { page, bridge } = await openMic();
  const shot = async (name) => {
    await pause(250); // let the 150 ms size transition finish in real time
    await page.screenshot({ path: path.join(shotsDir(), `mic-${name}.png`), omitBackground: true });
  };
  await shot("rest");
  await page.mouse.move(28, 28);
  await shot("expanded");
  await page.clock.runFor(1500);
  await bridge.emit("quorvel://hud", { state: "listening" });
  await shot("listening");
  await bridge.emit("quorvel://hud", { state: "processing" });
  await shot("processing");
});
