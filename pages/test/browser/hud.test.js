import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startRig, shotsDir, until } from "../harness.js";
import { pageContrastFailures } from "../contrast.js";

let rig;
before(async () => (rig = await startRig()));
after(async () => {
  await rig.close();
  assert.deepEqual(rig.failures, []);
});

const HUD = "quorvel://hud";
const PROCESS_WORDS = ["يحلّل", "يترجم", "ينقّح"];
const CANCEL_TEXT = "أُلغي التسجيل — لم يُكتب شيء";
const SERVICE_TEXT = "تأخرت الخدمة — حاول مرة أخرى";
const TIMEOUT_TEXT = "تأخر الاتصال — حاول مرة أخرى";

async function openHud(options) {
  const { page, bridge } = await rig.open("hud.html", options);
  const emit = (payload) => bridge.emit(HUD, payload);
  const view = () =>
    page.evaluate(() => {
      const el = (id) => document.getElementById(id);
      const mark = el("line").querySelector(".mark");
      return {
        pill: el("pill").classList.contains("on"),
        stage: el("stage").classList.contains("on"),
        wave: [...el("wave").classList].sort().join(" "),
        status: el("status").textContent,
        statusClass: [...el("status").classList].sort().join(" "),
        line: el("line").textContent,
        mark: mark ? [...mark.classList].sort().join(" ") : null,
        lineOn: el("line").classList.contains("on"),
        arabic: el("arabic").textContent,
        arabicOn: el("arabic").classList.contains("on"),
        close: el("hud-x").classList.contains("on"),
        pillVisible: getComputedStyle(el("pill")).display !== "none",
      };
    });
  // Waits until the click-through wish most recently sent to the shell is the expected one.
  const ignoring = async (expected) => {
    const last = () => bridge.callsOf("window_set_ignore_cursor_events").at(-1)?.ignore;
    await until(() => last() === expected).catch(() => {});
    return last();
  };
  const run = (ms) => page.clock.runFor(ms);
  return { page, bridge, emit, view, ignoring, run };
}

test("listening shows the coral wave and word, and clicks pass through", async () => {
  const { emit, view, ignoring } = await openHud();
  assert.equal((await view()).pillVisible, false, "the pill starts hidden");
  await emit({ state: "listening" });
  const v = await view();
  assert.equal(v.pillVisible, true);
  assert.equal(v.stage, true);
  assert.equal(v.wave, "on");
  assert.equal(v.status, "يستمع");
  assert.equal(v.statusClass, "listen on");
  assert.equal(v.lineOn, false);
  assert.equal(await ignoring(true), true);
});

test("processing rotates its three words every 1100 ms until another event arrives", async () => {
  const { emit, view, run } = await openHud();
  await emit({ state: "processing" });
  const seen = [];
  for (let i = 0; i < 4; i++) {
    const v = await view();
    assert.equal(v.wave, "on slow");
    assert.equal(v.statusClass, "on proc");
    seen.push(v.status);
    await run(1100);
  }
  assert.deepEqual(seen, [...PROCESS_WORDS, PROCESS_WORDS[0]]);
  await emit({ state: "listening" });
  await run(3300);
  const v = await view();
  assert.equal(v.status, "يستمع");
  assert.equal(v.wave, "on", "the slow look goes with the processing state");
});

test("done shows the first 60 characters with the Arabic line and hides after 3 s", async () => {
  const { emit, view, run } = await openHud();
  const english = "a".repeat(59) + "XY";
  await emit({ state: "done", english, arabic: "مرحبا" });
  let v = await view();
  assert.equal(v.line, "✓ " + "a".repeat(59) + "X");
  assert.equal(v.mark, "mark ok");
  assert.equal(v.stage, false);
  assert.equal(v.statusClass, "");
  assert.deepEqual([v.arabic, v.arabicOn], ["مرحبا", true]);
  await run(2999);
  assert.equal((await view()).pill, true);
  await run(1);
  assert.equal((await view()).pill, false);

  await emit({ state: "done" });
  v = await view();
  assert.equal(v.line, "✓ ");
  assert.deepEqual([v.arabic, v.arabicOn], ["", false]);
});

test("canceled shows its notice for 1.2 s", async () => {
  const { emit, view, run, ignoring } = await openHud();
  await emit({ state: "canceled" });
  const v = await view();
  assert.equal(v.line, "✕ " + CANCEL_TEXT);
  assert.equal(v.mark, "err mark");
  assert.equal(await ignoring(true), true);
  await run(1199);
  assert.equal((await view()).pill, true);
  await run(1);
  assert.equal((await view()).pill, false);
});

test("error shows the mapped Arabic text and 70 raw characters, takes clicks, and hides after 20 s", async () => {
  const { emit, view, run, ignoring } = await openHud();
  const message = "engine request timeout: <img src=x onerror=alert(1)> " + "z".repeat(40);
  await emit({ state: "error", message });
  let v = await view();
  assert.equal(v.line, "✗ " + TIMEOUT_TEXT, "the time-out pattern comes before the engine one");
  assert.equal(v.mark, "err mark");
  assert.equal(v.arabic, message.slice(0, 70));
  assert.equal(v.arabicOn, true);
  assert.equal(v.close, true);
  assert.equal(await ignoring(false), false);
  await run(19999);
  assert.equal((await view()).pill, true);
  await run(1);
  v = await view();
  assert.deepEqual([v.pill, v.close], [false, false]);
  assert.equal(await ignoring(true), true);

  await emit({ state: "error" });
  v = await view();
  assert.equal(v.line, "✗ حدث خطأ غير متوقع — حاول مرة أخرى");
  assert.equal(v.arabic, "error");
});

test("the close button dismisses an error at once", async () => {
  const { page, emit, view, ignoring } = await openHud();
  await emit({ state: "error", message: "engine: status 500" });
  assert.equal((await view()).line, "✗ " + SERVICE_TEXT);
  await page.click("#hud-x");
  const v = await view();
  assert.deepEqual([v.pill, v.close], [false, false]);
  assert.equal(await ignoring(true), true);
});

test("a new event replaces the last one and its timer no longer fires", async () => {
  const { emit, view, run } = await openHud();
  await emit({ state: "error", message: "stt failed" });
  await run(10000);
  await emit({ state: "listening" });
  let v = await view();
  assert.deepEqual([v.lineOn, v.arabicOn, v.close, v.status], [false, false, false, "يستمع"]);
  await run(15000);
  assert.equal((await view()).pill, true, "the error's 20 s timer was cancelled");

  await emit({ state: "done", english: "hi" });
  await run(2000);
  await emit({ state: "processing" });
  await run(2000);
  assert.equal((await view()).pill, true, "the done timer was cancelled");

  for (const state of ["hide", "something-new"]) {
    await emit({ state: "listening" });
    await emit({ state });
    v = await view();
    assert.equal(v.pill, false, state);
  }
});

test("the HUD follows the settings page's language, and each line is cut at its own end", async () => {
  const { page, emit, view } = await openHud();
  const dir = (id) => page.$eval(`#${id}`, (el) => getComputedStyle(el).direction);
  const setStored = (v) => page.evaluate((v) => localStorage.setItem("quorvel_lang", v), v);
  try {
    await setStored("en");
    await emit({ state: "listening" });
    assert.equal((await view()).status, "listening");
    assert.equal(await dir("status"), "ltr");
    await emit({ state: "processing" });
    assert.equal((await view()).status, "analysing");
    await emit({ state: "canceled" });
    assert.equal((await view()).line, "✕ Recording cancelled — nothing was written");
    await emit({ state: "error", message: "copied — Ctrl+V to paste" });
    assert.equal((await view()).line, "✗ Text copied ✓ — press Ctrl+V to paste");

    await emit({ state: "done", english: "The quick brown fox jumps over the lazy dog.", arabic: "الثعلب البني السريع." });
    assert.deepEqual([await dir("line"), await dir("arabic")], ["ltr", "rtl"]);

    await setStored("ar");
    await emit({ state: "error", message: "engine: status 503 " + "x".repeat(60) });
    const v = await view();
    assert.equal(v.line, "✗ " + SERVICE_TEXT);
    assert.deepEqual([await dir("line"), await dir("arabic")], ["rtl", "ltr"], "the raw English message reads left to right");
  } finally {
    await page.evaluate(() => localStorage.removeItem("quorvel_lang"));
  }
});

test("every state's texts reach WCAG contrast on the pill in both languages", async () => {
  const { page, emit, run } = await openHud();
  const states = [
    { state: "listening" },
    { state: "processing" },
    { state: "done", english: "Please send the report.", arabic: "أرجو إرسال التقرير." },
    { state: "canceled" },
    { state: "error", message: "engine: status 503 Service Unavailable" },
  ];
  try {
    for (const lang of ["en", "ar"]) {
      await page.evaluate((v) => localStorage.setItem("quorvel_lang", v), lang);
      for (const payload of states) {
        await emit(payload);
        await run(450);
        assert.deepEqual(await page.evaluate(pageContrastFailures), [], `${lang} ${payload.state}`);
      }
    }
  } finally {
    await page.evaluate(() => localStorage.removeItem("quorvel_lang"));
  }
});

test("without a compositor the window is shown only while the pill is", async () => {
  const { bridge, emit } = await openHud({ query: "?opaque" });
  await emit({ state: "listening" });
  await until(() => bridge.calls.some((c) => c.cmd === "window_show"));
  await emit({ state: "hide" });
  await until(() => bridge.calls.at(-1)?.cmd === "window_hide" || bridge.calls.at(-2)?.cmd === "window_hide");
});

test("screenshots of every HUD state", async () => {
  const { page, emit, run } = await openHud();
  const shots = [
    ["listening", { state: "listening" }],
    ["processing", { state: "processing" }],
    ["done", { state: "done", english: "Please send the quarterly report to Amal before Friday.", arabic: "أرجو إرسال التقرير الفصلي إلى أمل قبل الجمعة." }],
    ["canceled", { state: "canceled" }],
    ["error", { state: "error", message: "engine: status 503 Service Unavailable" }],
    ["error-long", { state: "error", message: "no audio captured from the default input device (check the selected microphone)" }],
    ["done-long", { state: "done", english: "W".repeat(60), arabic: "ش".repeat(90) }],
  ];
  for (const [name, payload] of shots) {
    await emit(payload);
    await run(450);
    await page.screenshot({ path: path.join(shotsDir(), `hud-${name}.png`), omitBackground: true });
  }
  const { page: opaque, bridge } = await openHud({ query: "?opaque" });
  await bridge.emit(HUD, { state: "done", english: "Hello there.", arabic: "مرحبا." });
  await opaque.screenshot({ path: path.join(shotsDir(), "hud-done-opaque.png") });
});
