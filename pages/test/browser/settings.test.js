import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startRig, shotsDir, until, waitFor, pause, pauseClock } from "../harness.js";
import { lookup } from "../../texts.js";
import { pageContrastFailures } from "../contrast.js";

let rig;
before(async () => (rig = await startRig()));
after(async () => {
  await rig.close();
  assert.deepEqual(rig.failures, []);
});

const en = (key, values) => lookup("en", key, values);
const VIEW = { width: 720, height: 520 };

// A fake core behind the mock bridge: a config file, the shortcut slot and an engine with a vocabulary.
function fakeCore(over = {}) {
  const core = {
    config: {
      hotkey: "Alt+Space", tap_modifier: "option", sounds: true, mic_button: true,
      auto_update: true, beta_updates: false, streaming: true, last_run_version: "0.1.39",
    },
    hotkeyError: null,
    confirming: false,
    welcome: null,
    terms: [{ id: "t1", term: "Supabase" }],
    engineDown: false,
    nextId: 2,
  };
  const engine = ({ name, body }) => {
    if (core.engineDown) throw "engine: network unreachable";
    if (name === "support") return null;
    if (body.action === "list") return { terms: core.terms };
    if (body.action === "remove") {
      core.terms = core.terms.filter((t) => t.id !== body.id);
      return { terms: core.terms };
    }
    if (core.terms.some((t) => t.term === body.term)) return { result: "duplicate", terms: core.terms };
    if (core.terms.length >= 50) return { result: "limit_reached", terms: core.terms };
    core.terms = [...core.terms, { id: `t${core.nextId++}`, term: body.term }];
    return { result: "added", terms: core.terms };
  };
  core.answers = {
    load_config: () => structuredClone(core.config),
    save_config: ({ config }) => {
      core.config = config;
    },
    hotkey_status: () => core.hotkeyError,
    shortcut_support: { shortcut: true, double_tap: true },
    hotkey_confirmation: () => core.confirming,
    welcome_status: () => core.welcome,
    dismiss_welcome: () => {
      core.welcome = null;
    },
    set_hotkey: ({ hotkey }) => {
      core.config.hotkey = hotkey;
      core.hotkeyError = null;
    },
    set_mic_button: ({ on }) => {
      core.config.mic_button = on;
    },
    set_history: ({ on }) => {
      core.config.history = on;
    },
    request_mic_permission: true,
    ax_trusted: false,
    desktop_facilities: { session: "", paste: "", clipboard: "", shortcuts: "" },
    open_mic_settings: null,
    open_ax_settings: null,
    app_version: "0.1.39",
    check_update: null,
    install_update: null,
    self_update_enabled: true,
    process_relaunch: null,
    engine_call: engine,
    ...over,
  };
  return core;
}

async function openSettings(over, { storedLang } = {}) {
  const core = fakeCore(over);
  const { page, bridge } = await rig.open("settings.html", { answers: core.answers, viewport: VIEW });
  // Every page of the file shares one storage: a language an earlier test chose must not leak.
  const stored = await page.evaluate(() => localStorage.getItem("quorvel_lang"));
  if (storedLang !== undefined || stored !== null) {
    await page.evaluate((v) => {
      if (v === undefined) localStorage.removeItem("quorvel_lang");
      else localStorage.setItem("quorvel_lang", v);
    }, storedLang);
    await page.reload();
    await pauseClock(page);
  }
  // Start-up is over once both permission rows and the version have their answers.
  await waitFor(page, () =>
    ["mic-desc", "ax-desc"].every((id) => !document.getElementById(id).dataset.t?.endsWith("checking")) &&
    document.getElementById("app-version").textContent !== "");
  const text = (sel) => page.textContent(sel);
  const hasClass = (sel, cls) => page.$eval(sel, (el, c) => el.classList.contains(c), cls);
  return { page, bridge, core, text, hasClass };
}

const status = (s) => s.text("#hotkeyStatus");
const keycap = (s) => s.text("#hotkey");

test("start-up fills permissions, the key cap, switches, version and the dictionary", async () => {
  const s = await openSettings({
    load_config: () => ({ hotkey: "Control+Super+K", tap_modifier: "shift", sounds: false, mic_button: false, auto_update: true, beta_updates: true }),
    engine_call: () => ({ terms: [{ id: "a", term: "<b>Figma</b>" }] }),
  });
  const { page } = s;
  assert.equal(await s.text("#mic-desc"), en("perm.micOk"));
  assert.equal(await s.hasClass("#mic-dot", "granted"), true);
  assert.equal(await page.isHidden("#mic-fix"), true);
  assert.equal(await s.text("#ax-desc"), en("perm.axNeed"));
  assert.equal(await s.hasClass("#ax-dot", "granted"), false);
  assert.equal(await page.isVisible("#ax-fix"), true);
  await page.click("#ax-fix");
  await until(() => s.bridge.callsOf("open_ax_settings").length === 1);
  // An X11 session has no rows for what X11 does alone.
  assert.equal(await page.isHidden("#clip-row"), true);
  assert.equal(await page.isHidden("#keys-row"), true);

  assert.equal(await keycap(s), "Ctrl+Super+K");
  assert.equal(await s.text("#app-version"), "0.1.39");
  const switches = await page.evaluate(() =>
    ["sounds-check", "micbtn-check", "autoupd-check", "beta-check"].map((id) => document.getElementById(id).checked));
  assert.deepEqual(switches, [false, false, true, true]);
  assert.equal(await page.$eval("#tapmod-seg .active", (b) => b.dataset.value), "shift");
  await waitFor(page, () => document.querySelectorAll("#vocab-list .chip").length === 1);
  assert.deepEqual(await page.$$eval("#vocab-list .chip span", (xs) => xs.map((x) => x.textContent)), ["<b>Figma</b>"]);
  assert.equal(await page.$$eval("#vocab-list b", (xs) => xs.length), 0, "terms are text, never markup");
});

test("in a Wayland session the rows name the compositor's mechanism in use, in both languages", async () => {
  const cases = [
    {
      facilities: { paste: "virtual-keyboard", clipboard: "data-control", shortcuts: "remote" },
      trusted: true,
      rows: { ax: ["perm.way.paste.virtual-keyboard", true], clip: ["perm.way.clip.data-control", true], keys: ["perm.way.keys.remote", false] },
      fix: false,
    },
    {
      facilities: { paste: "none", clipboard: "none", shortcuts: "portal" },
      trusted: false,
      rows: { ax: ["perm.way.paste.none", false], clip: ["perm.way.clip.none", false], keys: ["perm.way.keys.other", true] },
      fix: false,
    },
    // The desktop portal's keyboard: not yet allowed, then allowed at a first paste.
    {
      facilities: { paste: "remote-desktop", paste_consent: false, clipboard: "gtk", shortcuts: "portal" },
      trusted: true,
      rows: { ax: ["perm.way.paste.remote-desktop.notYet", false], clip: ["perm.way.clip.gtk", false], keys: ["perm.way.keys.other", true] },
      fix: false,
    },
    {
      facilities: { paste: "remote-desktop", paste_consent: true, clipboard: "gtk", shortcuts: "portal" },
      trusted: true,
      rows: { ax: ["perm.way.paste.remote-desktop", true], clip: ["perm.way.clip.gtk", false], keys: ["perm.way.keys.other", true] },
      fix: false,
    },
    // XTest through XWayland that cannot post keys is X11's own trouble, and the Fix stays.
    {
      facilities: { paste: "xtest", clipboard: "gtk", shortcuts: "remote" },
      trusted: false,
      rows: { ax: ["perm.axNeed", false], clip: ["perm.way.clip.gtk", false], keys: ["perm.way.keys.remote", false] },
      fix: true,
    },
  ];
  for (const c of cases) {
    const s = await openSettings({ ax_trusted: c.trusted, desktop_facilities: { session: "wayland", ...c.facilities } });
    const { page } = s;
    await waitFor(page, () => document.getElementById("keys-desc").dataset.t !== "perm.checking");
    const name = `${c.facilities.paste} consent=${c.facilities.paste_consent}`;
    for (const [row, [key, granted]] of Object.entries(c.rows)) {
      assert.equal(await s.text(`#${row}-desc`), en(key), `${name}: ${row}`);
      assert.equal(await s.hasClass(`#${row}-dot`, "granted"), granted, `${name}: ${row} dot`);
    }
    assert.equal(await page.isVisible("#ax-fix"), c.fix, `${name}: Fix`);
    await page.click('#lang-seg [data-lang="ar"]');
    await waitFor(page, (t) => document.getElementById("clip-desc").textContent === t, lookup("ar", c.rows.clip[0]));
    assert.equal(await s.text("#ax-desc"), lookup("ar", c.rows.ax[0]), `${name}: Arabic`);
    assert.equal(await s.text("#keys-desc"), lookup("ar", c.rows.keys[0]), `${name}: Arabic`);
    await page.click('#lang-seg [data-lang="en"]');
    await waitFor(page, (t) => document.getElementById("clip-desc").textContent === t, en(c.rows.clip[0]));
  }
});

test("a failing permission query reads as unknown with the Fix button shown", async () => {
  const s = await openSettings({
    request_mic_permission: () => {
      throw "no audio server";
    },
  });
  assert.equal(await s.text("#mic-desc"), en("perm.unknown"));
  assert.equal(await s.page.isVisible("#mic-fix"), true);
  await s.page.click("#mic-fix");
  await until(() => s.bridge.callsOf("open_mic_settings").length === 1);
});

test("capturing Ctrl+Shift+Space stores Control+Shift+Space and shows Ctrl+Shift+Space", async () => {
  const s = await openSettings();
  await s.page.click("#hotkey");
  assert.equal(await s.hasClass("#hotkey", "recording"), true);
  assert.equal(await keycap(s), en("hk.press"));
  assert.equal(await status(s), en("hk.recHint"));
  await s.page.keyboard.press("Control+Shift+Space");
  await until(() => s.bridge.callsOf("set_hotkey").length === 1);
  assert.deepEqual(s.bridge.callsOf("set_hotkey"), [{ hotkey: "Control+Shift+Space" }]);
  await waitFor(s.page, (t) => document.getElementById("hotkeyStatus").textContent === t, en("hk.updated"));
  assert.equal(await keycap(s), "Ctrl+Shift+Space");
  assert.equal(await status(s), en("hk.updated"));
  assert.equal(await s.hasClass("#hotkey", "recording"), false);
  await s.page.clock.runFor(4000);
  await pause();
  assert.equal(await status(s), "");
});

test("F5 alone is accepted; A alone is refused and the capture goes on", async () => {
  const s = await openSettings();
  await s.page.click("#hotkey");
  await s.page.keyboard.press("KeyA");
  assert.equal(await status(s), en("hk.needsMod"));
  assert.equal(await s.hasClass("#hotkeyStatus", "err"), true);
  assert.equal(await s.hasClass("#hotkey", "recording"), true);
  await s.page.keyboard.press("CapsLock");
  assert.equal(await status(s), en("hk.unsupported"));
  await s.page.clock.runFor(2200);
  assert.equal(await status(s), en("hk.recHint"));
  assert.equal(await s.hasClass("#hotkeyStatus", "err"), false);
  await s.page.keyboard.press("F5");
  await until(() => s.bridge.callsOf("set_hotkey").length === 1);
  assert.deepEqual(s.bridge.callsOf("set_hotkey"), [{ hotkey: "F5" }]);
});

test("a held modifier shows with an ellipsis until released", async () => {
  const s = await openSettings();
  await s.page.click("#hotkey");
  await s.page.keyboard.down("Alt");
  assert.equal(await keycap(s), "Alt+…");
  await s.page.keyboard.down("Control");
  assert.equal(await keycap(s), "Ctrl+Alt+…");
  await s.page.keyboard.up("Control");
  assert.equal(await keycap(s), "Ctrl+Alt+…", "a modifier is still held");
  await s.page.keyboard.up("Alt");
  assert.equal(await keycap(s), en("hk.press"));
  assert.equal(s.bridge.callsOf("set_hotkey").length, 0);
});

// Key events as WebKitGTK makes them: Super is code "OSLeft"/"OSRight" and metaKey stays false.
async function webkitKey(page, type, code, key, mods = {}) {
  await page.evaluate(([type, code, key, mods]) => {
    document.body.dispatchEvent(new KeyboardEvent(type, { code, key, bubbles: true, cancelable: true, ...mods }));
  }, [type, code, key, mods]);
}

test("Super is captured from WebKitGTK's events and from chromium's", async () => {
  const s = await openSettings();
  const { page } = s;
  await page.click("#hotkey");
  await webkitKey(page, "keydown", "OSLeft", "Super");
  assert.equal(await keycap(s), "Super+…");
  await webkitKey(page, "keyup", "OSLeft", "Super");
  assert.equal(await keycap(s), en("hk.press"));
  assert.equal(await status(s), en("hk.recHint"), "Super alone is not refused");

  await webkitKey(page, "keydown", "OSRight", "Super");
  await webkitKey(page, "keydown", "ControlLeft", "Control", { ctrlKey: true });
  assert.equal(await keycap(s), "Ctrl+Super+…");
  await webkitKey(page, "keydown", "KeyA", "a", { ctrlKey: true });
  await until(() => s.bridge.callsOf("set_hotkey").length === 1);
  assert.deepEqual(s.bridge.callsOf("set_hotkey"), [{ hotkey: "Control+Super+A" }]);
  await waitFor(page, () => document.getElementById("hotkey").textContent === "Ctrl+Super+A");

  // A Super key released before the capture began does not count in the next one.
  await page.click("#hotkey");
  await webkitKey(page, "keydown", "KeyA", "a");
  assert.equal(await status(s), en("hk.needsMod"));

  await page.keyboard.down("Meta");
  assert.equal(await keycap(s), "Super+…");
  await page.keyboard.press("KeyJ");
  await page.keyboard.up("Meta");
  await until(() => s.bridge.callsOf("set_hotkey").length === 2);
  assert.deepEqual(s.bridge.callsOf("set_hotkey").at(-1), { hotkey: "Super+J" });
});

test("switching the language during a capture keeps its prompt, in the new language", async () => {
  const s = await openSettings();
  const { page } = s;
  await page.click("#hotkey");
  await page.click('#lang-seg [data-lang="ar"]');
  await waitFor(page, () => document.documentElement.dir === "rtl");
  await pause();
  assert.equal(await keycap(s), lookup("ar", "hk.press"));
  assert.equal(await status(s), lookup("ar", "hk.recHint"));
  assert.equal(await s.hasClass("#hotkey", "recording"), true);

  await page.keyboard.down("Control");
  await page.click('#lang-seg [data-lang="en"]');
  await pause();
  assert.equal(await keycap(s), "Ctrl+…", "a partial combination stays shown");
  await page.keyboard.up("Control");
  assert.equal(await keycap(s), en("hk.press"));
  await page.keyboard.press("Alt+KeyD");
  await until(() => s.bridge.callsOf("set_hotkey").length === 1);
  assert.deepEqual(s.bridge.callsOf("set_hotkey"), [{ hotkey: "Alt+D" }]);
});

// A loaded machine: the refresh the window's focus asks for is answered only after the click.
test("a refresh answered after a capture began leaves the capture's prompt and status", async () => {
  const s = await openSettings({ hotkey_status: "grab refused" });
  const { page } = s;
  const late = [];
  const answerLate = (value) => () => new Promise((resolve) => late.push(() => resolve(value())));
  s.bridge.answer("load_config", answerLate(() => structuredClone(s.core.config)));
  s.bridge.answer("hotkey_status", answerLate(() => "grab refused"));
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await until(() => late.length === 2);
  await page.click("#hotkey");
  assert.equal(await keycap(s), en("hk.press"));
  for (const answer of late) answer();
  await pause();
  assert.equal(await keycap(s), en("hk.press"));
  assert.equal(await status(s), en("hk.recHint"));
  assert.equal(await s.hasClass("#hotkey", "recording"), true);
});

// The left edges of a text's first and last characters on screen.
const charLefts = (page, selector) =>
  page.$eval(selector, (el) => {
    const node = [...el.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
    const at = (i) => {
      const r = document.createRange();
      r.setStart(node, i);
      r.setEnd(node, i + 1);
      return r.getBoundingClientRect().left;
    };
    const text = node.textContent.trimEnd();
    return { first: at(0), last: at(text.length - 1) };
  });

test("Linux key names read left to right in the Arabic page, and an English status keeps its direction", async () => {
  const s = await openSettings({ check_update: () => { throw "network error: connection refused"; } });
  const { page } = s;
  assert.deepEqual(await page.$$eval("#tapmod-seg button", (bs) => bs.map((b) => b.textContent)),
    ["Alt", "Ctrl", "Shift", "Super"]);
  await page.click("#btn-check-update");
  await waitFor(page, (t) => document.getElementById("update-status").textContent === t, en("upd.fail"));

  await page.click('#lang-seg [data-lang="ar"]');
  await waitFor(page, () => document.documentElement.dir === "rtl");
  assert.equal(await keycap(s), "Alt+Space");
  const cap = await charLefts(page, "#hotkey");
  assert.ok(cap.first < cap.last, `"A" of Alt+Space left of its "e": ${JSON.stringify(cap)}`);
  assert.equal(await s.text("#update-status"), en("upd.fail"), "a status keeps the language it was written in");
  const line = await charLefts(page, "#update-status");
  assert.ok(line.first < line.last, `the full stop ends the English status: ${JSON.stringify(line)}`);
  assert.deepEqual(await page.$$eval("#tapmod-seg button", (bs) => bs.map((b) => b.textContent)),
    ["Alt", "Ctrl", "Shift", "Super"]);

  // The prompt reads right to left, its ellipsis at its end (the left).
  await page.click("#hotkey");
  const prompt = await charLefts(page, "#hotkey");
  assert.ok(prompt.last < prompt.first, `the ellipsis ends the Arabic prompt: ${JSON.stringify(prompt)}`);
});

test("Esc ends silently; idle time and focus loss end with cancelled", async () => {
  const s = await openSettings();
  const { page } = s;
  await page.click("#hotkey");
  await page.keyboard.press("Escape");
  await waitFor(page, () => !document.getElementById("hotkey").classList.contains("recording"));
  assert.equal(await status(s), "");
  await waitFor(page, () => document.getElementById("hotkey").textContent === "Alt+Space");

  await page.click("#hotkey");
  await page.clock.runFor(15000);
  await page.keyboard.press("Shift"); // any key press, even a lone modifier, restarts the idle timer
  await page.clock.runFor(19999);
  assert.equal(await s.hasClass("#hotkey", "recording"), true);
  await page.clock.runFor(1);
  assert.equal(await status(s), en("hk.cancelled"));
  assert.equal(await s.hasClass("#hotkey", "recording"), false);
  await page.clock.runFor(3000);
  assert.equal(await status(s), "");

  await page.click("#hotkey");
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  assert.equal(await status(s), en("hk.cancelled"));
  await page.keyboard.press("Control+KeyJ"); // no longer capturing
  await pause();
  assert.equal(s.bridge.callsOf("set_hotkey").length, 0);
});

test("a refused shortcut shows the error cut to 60 characters and keeps the old one", async () => {
  const error = "shortcut Control+Shift+Space is already taken by another application on this display";
  const s = await openSettings({
    set_hotkey: () => {
      throw error;
    },
  });
  await s.page.click("#hotkey");
  await s.page.keyboard.press("Control+Shift+Space");
  await waitFor(s.page, (e) => document.getElementById("hotkeyStatus").textContent.startsWith("✗"), error);
  assert.equal(await status(s), `✗ ${error.slice(0, 60)} — ${en("hk.keepOld")}`);
  assert.equal(await s.hasClass("#hotkeyStatus", "err"), true);
  await waitFor(s.page, () => document.getElementById("hotkey").textContent === "Alt+Space");
});

test("a shortcut that failed to register at start-up is flagged until a change succeeds", async () => {
  const s = await openSettings();
  s.core.hotkeyError = "Alt+Space: grab refused by the X server";
  await s.page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await waitFor(s.page, () => document.getElementById("hotkeyStatus").textContent !== "");
  assert.equal(await status(s), en("hk.regFail"));

  await s.page.clock.runFor(15000); // the periodic refresh keeps it up
  await pause();
  assert.equal(await status(s), en("hk.regFail"));

  await s.page.click("#hotkey");
  await s.page.keyboard.press("Control+KeyD");
  await waitFor(s.page, () => document.getElementById("hotkeyStatus").textContent.startsWith("✓"));
  await s.page.clock.runFor(4000);
  await pause();
  assert.equal(await status(s), "");
});

test("a shortcut the desktop still asks the user to confirm says so in both languages, until confirmed", async () => {
  for (const lang of ["en", "ar"]) {
    const s = await openSettings({}, { storedLang: lang });
    s.core.confirming = true;
    await s.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitFor(s.page, () => document.getElementById("hotkeyStatus").textContent !== "");
    assert.equal(await status(s), lookup(lang, "hk.confirm"));
    assert.equal(await s.hasClass("#hotkeyStatus", "err"), false);

    s.core.confirming = false;
    await s.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitFor(s.page, () => document.getElementById("hotkeyStatus").textContent === "");
    await s.page.close();
  }
});

test("the dictionary adds, refuses duplicates and a full list, keeps input when the engine is down, and removes", async () => {
  const s = await openSettings();
  const { page, core } = s;
  const chips = () => page.$$eval("#vocab-list .chip span", (xs) => xs.map((x) => x.textContent));
  // Adds a term and waits for the page to show the answer (the button is disabled meanwhile).
  const add = async (term, how = "click") => {
    await page.fill("#vocab-input", term);
    await page.evaluate(() => document.getElementById("vocab-status").textContent = "pending");
    if (how === "click") await page.click("#vocab-add-btn");
    else await page.press("#vocab-input", "Enter");
    await waitFor(page, () => document.getElementById("vocab-status").textContent !== "pending");
  };
  assert.deepEqual(await chips(), ["Supabase"]);

  await add("  Quorvel  ", "enter");
  assert.deepEqual(s.bridge.callsOf("engine_call").at(-1), { name: "vocab", body: { action: "add", term: "Quorvel" } });
  assert.deepEqual(await chips(), ["Supabase", "Quorvel"]);
  assert.equal(await page.inputValue("#vocab-input"), "");
  assert.equal(await s.text("#vocab-status"), "");

  await add("Supabase");
  assert.equal(await s.text("#vocab-status"), en("dict.dup"));
  assert.equal(await page.inputValue("#vocab-input"), "");

  core.terms = Array.from({ length: 50 }, (_, i) => ({ id: `n${i}`, term: `term${i}` }));
  await add("One more");
  assert.equal(await s.text("#vocab-status"), en("dict.full"));
  assert.equal((await chips()).length, 50);

  core.engineDown = true;
  await add("Offline term");
  assert.equal(await s.text("#vocab-status"), en("dict.saveFail"));
  assert.equal(await page.inputValue("#vocab-input"), "Offline term");
  assert.equal(await page.isEnabled("#vocab-add-btn"), true);
  await page.click("#vocab-list .chip:first-child button"); // no answer: nothing changes
  await until(() => s.bridge.callsOf("engine_call").at(-1).body.action === "remove");
  await pause();
  assert.equal((await chips()).length, 50);

  core.engineDown = false;
  await page.click("#vocab-list .chip:first-child button");
  await waitFor(page, () => document.querySelectorAll("#vocab-list .chip").length === 49);
  assert.deepEqual(s.bridge.callsOf("engine_call").at(-1), { name: "vocab", body: { action: "remove", id: "n0" } });

  const calls = s.bridge.callsOf("engine_call").length;
  await page.fill("#vocab-input", "   ");
  await page.click("#vocab-add-btn");
  await pause();
  assert.equal(s.bridge.callsOf("engine_call").length, calls, "blank input sends nothing");
});

test("the support form refuses blanks, sends the trimmed text and reports failure", async () => {
  const s = await openSettings();
  const { page, core } = s;
  assert.equal(await page.isHidden("#support-card"), true);
  await page.click("#btn-support");
  assert.equal(await page.isVisible("#support-card"), true);
  assert.equal(await page.getAttribute("#support-msg", "placeholder"), en("support.placeholder"));

  const sends = () => s.bridge.callsOf("engine_call").filter((c) => c.name === "support");
  await page.fill("#support-msg", "  \n  ");
  await page.click("#btn-support-send");
  assert.equal(await s.text("#support-status"), en("support.empty"));
  assert.equal(await s.hasClass("#support-status", "err"), true);
  assert.equal(sends().length, 0);

  await page.fill("#support-msg", "  The HUD stays black.  ");
  await page.click("#btn-support-send");
  await waitFor(page, (t) => document.getElementById("support-status").textContent === t, en("support.ok"));
  assert.deepEqual(sends(), [{ name: "support", body: { message: "The HUD stays black." } }]);
  assert.equal(await page.inputValue("#support-msg"), "");
  assert.equal(await s.hasClass("#btn-support-send", "loading"), false);

  core.engineDown = true;
  await page.fill("#support-msg", "Again");
  await page.click("#btn-support-send");
  await waitFor(page, (t) => document.getElementById("support-status").textContent === t, en("support.fail"));
  assert.equal(await page.inputValue("#support-msg"), "Again");
  assert.equal(await page.isEnabled("#btn-support-send"), true);

  await page.click("#btn-support");
  await page.click("#btn-support");
  assert.deepEqual([await page.inputValue("#support-msg"), await s.text("#support-status")], ["", ""],
    "reopening starts empty");
});

test("update check: latest, platform-missing errors, failures, and install then relaunch", async () => {
  const cases = [
    [null, en("upd.latest"), true],
    [() => { throw "the platform `linux-x86_64` was not found on the response `platforms` object"; }, en("upd.latest"), true],
    [() => { throw "network error: connection refused"; }, en("upd.fail"), true],
  ];
  for (const [answer, shown, enabledAfter] of cases) {
    const s = await openSettings({ check_update: answer });
    await s.page.click("#btn-check-update");
    await waitFor(s.page, (t) => document.getElementById("update-status").textContent === t, shown);
    assert.equal(await s.page.isEnabled("#btn-check-update"), enabledAfter);
    await s.page.close();
  }

  let finishInstall;
  const s = await openSettings({
    check_update: { version: "0.2.0", channel: "beta", notes: "" },
    install_update: () => new Promise((resolve) => (finishInstall = resolve)),
  });
  await s.page.click("#btn-check-update");
  await waitFor(s.page, (t) => document.getElementById("update-status").textContent === t,
    `${en("upd.downloading", { v: "0.2.0" })} (${en("upd.betaTag")})`);
  assert.equal(s.bridge.callsOf("process_relaunch").length, 0, "no restart before the install finishes");
  finishInstall(null);
  await until(() => s.bridge.callsOf("process_relaunch").length === 1);
  assert.equal(await s.text("#update-status"), en("upd.restart"));
  assert.equal(await s.page.isEnabled("#btn-check-update"), false);
});

test("a build without an update channel says how it updates and offers no checks, in both languages", async () => {
  for (const lang of ["en", "ar"]) {
    const s = await openSettings({ self_update_enabled: false }, { storedLang: lang });
    await waitFor(s.page, () => !document.getElementById("update-source").hidden);
    assert.equal(await s.text("#update-source"), lookup(lang, "upd.fromSource"));
    for (const id of ["#btn-check-update", "#autoupd-check", "#beta-check"]) {
      assert.equal(await s.page.isVisible(id), false, id);
    }
    assert.equal(s.bridge.callsOf("check_update").length, 0);
    await s.page.close();
  }
  const s = await openSettings({});
  await until(() => s.bridge.callsOf("self_update_enabled").length > 0);
  assert.equal(await s.page.isVisible("#btn-check-update"), true);
  assert.equal(await s.page.isHidden("#update-source"), true);
  await s.page.close();
});

test("switches save one field each into the whole record; the button and history switches use their commands", async () => {
  const s = await openSettings();
  const { page, core } = s;
  const before = structuredClone(core.config);
  await page.click('#tapmod-seg [data-value="control"]');
  await waitFor(page, () => document.querySelector("#tapmod-seg .active")?.dataset.value === "control");
  await page.click("#sounds-check");
  await page.click("#beta-check");
  await page.click("#autoupd-check");
  await until(() => s.bridge.callsOf("save_config").length === 4);
  await pause();
  assert.deepEqual(core.config, { ...before, tap_modifier: "control", sounds: false, beta_updates: true, auto_update: false });

  await page.click("#micbtn-check");
  await until(() => s.bridge.callsOf("set_mic_button").length === 1);
  assert.deepEqual(s.bridge.callsOf("set_mic_button"), [{ on: false }]);
  // Turning keeping off deletes what is kept, so it goes through the core's command too.
  assert.equal(await page.evaluate(() => document.querySelector("#history-check").checked), true);
  await page.click("#history-check");
  await until(() => s.bridge.callsOf("set_history").length === 1);
  assert.deepEqual(s.bridge.callsOf("set_history"), [{ on: false }]);
  assert.equal(s.bridge.callsOf("save_config").length, 4);
});

test("language: a stored \"fr\" is English, Arabic turns the page right to left and back", async () => {
  const s = await openSettings({}, { storedLang: "fr" });
  const { page } = s;
  const doc = () => page.evaluate(() => ({
    lang: document.documentElement.lang,
    dir: document.documentElement.dir,
    ar: document.body.classList.contains("ar"),
    active: document.querySelector("#lang-seg .active")?.dataset.lang,
    fix: document.getElementById("ax-fix").textContent,
    axDesc: document.getElementById("ax-desc").textContent,
    stored: localStorage.getItem("quorvel_lang"),
  }));
  assert.deepEqual(await doc(), {
    lang: "en", dir: "ltr", ar: false, active: "en", fix: "Fix", axDesc: en("perm.axNeed"), stored: "fr",
  });

  const checks = s.bridge.callsOf("ax_trusted").length;
  await page.click('#lang-seg [data-lang="ar"]');
  await waitFor(page, (t) => document.getElementById("ax-desc").textContent === t, lookup("ar", "perm.axNeed"));
  assert.deepEqual(await doc(), {
    lang: "ar", dir: "rtl", ar: true, active: "ar", fix: "إصلاح", axDesc: lookup("ar", "perm.axNeed"), stored: "ar",
  });
  assert.equal(await page.$eval(".card-title", (el) => getComputedStyle(el).textAlign), "right");

  await page.click('#lang-seg [data-lang="ar"]'); // already active: nothing happens
  await pause();
  assert.equal(s.bridge.callsOf("ax_trusted").length, checks + 1);

  await page.click('#lang-seg [data-lang="en"]');
  await until(() => s.bridge.callsOf("ax_trusted").length === checks + 2);
  assert.equal((await doc()).fix, "Fix");
  assert.equal((await doc()).dir, "ltr");
});

// Nothing may stick out sideways at the window's size, in either language.
async function assertNoSidewaysOverflow(page, label) {
  const offenders = await page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    return [...document.querySelectorAll("body *")]
      .filter((el) => el.getClientRects().length > 0)
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.left < -0.5 || r.right > width + 0.5 || el.scrollWidth > el.clientWidth + 1;
      })
      .filter((el) => getComputedStyle(el).textOverflow !== "ellipsis")
      .map((el) => el.id || el.className || el.tagName);
  });
  assert.deepEqual(offenders, [], label);
}

test("screenshots of the whole window in English and Arabic, nothing clipped sideways", async () => {
  for (const lang of ["en", "ar"]) {
    const s = await openSettings({ hotkey_status: "grab refused" }, { storedLang: lang });
    const { page } = s;
    await page.click("#btn-support");
    await waitFor(page, () => document.getElementById("hotkeyStatus").textContent !== "");
    await assertNoSidewaysOverflow(page, lang);
    await page.$eval(".content", (el) => el.scrollTo(0, 0));
    await page.screenshot({ path: path.join(shotsDir(), `settings-${lang}-top.png`) });
    await page.$eval(".content", (el) => el.scrollTo(0, el.scrollHeight));
    await page.screenshot({ path: path.join(shotsDir(), `settings-${lang}-bottom.png`) });
    const tall = await page.$eval(".content", (el) => el.scrollHeight);
    await page.setViewportSize({ width: VIEW.width, height: tall + 60 });
    await page.screenshot({ path: path.join(shotsDir(), `settings-${lang}-all.png`) });
    await page.close();
  }
});

const ar = (key, values) => lookup("ar", key, values);
const MOVED = { first_launch: false, hotkey: "Control+Alt+Space", tap_modifier: "control", replaced: "Alt+Space" };

test("the welcome card shows the active shortcut, the tap key and a moved shortcut, in both languages, until dismissed", async () => {
  const s = await openSettings();
  const { page, core, bridge } = s;
  assert.equal(await page.isHidden("#welcome-card"), true, "no notice, no card");

  // Start-up records its notice after the page has loaded; the window's showing asks again.
  core.welcome = { ...MOVED };
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await waitFor(page, () => !document.getElementById("welcome-card").hidden);
  assert.equal(await s.text("#welcome-hotkey"), "Ctrl+Alt+Space");
  assert.equal(await s.text("#welcome-tap"), "Ctrl");
  assert.equal(await s.text("#welcome-moved"), en("welcome.moved", { old: "Alt+Space", new: "Ctrl+Alt+Space" }));
  assert.equal(await s.text("#welcome-card .card-title"), en("welcome.title"));
  await page.screenshot({ path: path.join(shotsDir(), "settings-welcome-en.png") });

  await page.click('#lang-seg [data-lang="ar"]');
  assert.equal(await s.text("#welcome-moved"), ar("welcome.moved", { old: "Alt+Space", new: "Ctrl+Alt+Space" }));
  assert.equal(await s.text("#welcome-done"), ar("welcome.done"));
  await page.screenshot({ path: path.join(shotsDir(), "settings-welcome-ar.png") });
  await page.click('#lang-seg [data-lang="en"]');

  await page.click("#welcome-done");
  assert.equal(await page.isHidden("#welcome-card"), true);
  await until(() => bridge.callsOf("dismiss_welcome").length === 1);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await pause();
  assert.equal(await page.isHidden("#welcome-card"), true, "a dismissed welcome stays away");
  await page.close();
});

// A Wayland desktop without a shortcut backend: the app cannot hold a key, the user binds its
// command instead; the notes follow a language switch.
test("a session without global shortcuts says to bind quorvel --toggle, and that double-tap is not there", async () => {
  const s = await openSettings({
    shortcut_support: { shortcut: false, double_tap: false },
    hotkey_status: "'Alt+Space' failed: global shortcuts are not available",
  });
  const { page } = s;
  await waitFor(page, () => document.getElementById("hotkeyStatus").textContent !== "");
  assert.equal(await status(s), en("hk.bindToggle"));
  assert.match(en("hk.bindToggle"), /quorvel --toggle/);
  assert.equal(await s.hasClass("#hotkeyStatus", "err"), false, "a way to bind it, not a failure");
  assert.equal(await s.text("#tapHint"), en("hk.tapNone"));
  await page.click('#lang-seg [data-lang="ar"]');
  await waitFor(page, (want) => document.getElementById("hotkeyStatus").textContent === want, ar("hk.bindToggle"));
  assert.equal(await s.text("#tapHint"), ar("hk.tapNone"));
  await page.close();
});

// KWin keeps Meta's tap for its launcher: Super is not offered, and a stored Super is pointed out
// until the user picks a key the desktop lets through.
test("tap keys the desktop keeps are not offered, and a stored one asks for another", async () => {
  const s = await openSettings({
    load_config: () => ({ hotkey: "Alt+Space", tap_modifier: "command" }),
    shortcut_support: { shortcut: true, double_tap: true, tap_keys: ["option", "control", "shift"] },
  });
  const { page } = s;
  const shown = () => page.$$eval("#tapmod-seg button:not([hidden])", (bs) => bs.map((b) => b.dataset.value));
  await waitFor(page, (want) => document.getElementById("tapHint").textContent === want, en("hk.tapKept"));
  assert.deepEqual(await shown(), ["option", "control", "shift", "command"], "the stored key stays in sight");
  assert.equal(await page.$eval("#tapmod-seg .active", (b) => b.dataset.value), "command");
  await page.click('#lang-seg [data-lang="ar"]');
  await waitFor(page, (want) => document.getElementById("tapHint").textContent === want, ar("hk.tapKept"));

  await page.click('#tapmod-seg [data-value="shift"]');
  await waitFor(page, (want) => document.getElementById("tapHint").textContent === want, ar("hk.tapHint"));
  assert.deepEqual(await shown(), ["option", "control", "shift"]);
  await page.close();
});

test("a first run without any shortcut says so instead of offering one to hold", async () => {
  const s = await openSettings({
    welcome_status: { first_launch: true, hotkey: "Alt+Space", tap_modifier: "option", replaced: null },
    hotkey_status: "'Alt+Space' failed: Alt+Space is already taken by another application",
  });
  const { page } = s;
  await waitFor(page, () => !document.getElementById("welcome-card").hidden);
  assert.equal(await s.text("#welcome-moved"), en("welcome.none"));
  assert.equal(await page.isHidden("#welcome-hold-row"), true);
  assert.equal(await s.text("#welcome-tap"), "Alt");
  await page.close();
});

test("every visible text reaches WCAG contrast in both languages, and focus draws our own ring", async () => {
  for (const lang of ["en", "ar"]) {
    const s = await openSettings({ hotkey_status: "grab refused" }, { storedLang: lang });
    const { page, core } = s;
    core.welcome = { ...MOVED };
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitFor(page, () => !document.getElementById("welcome-card").hidden);
    await waitFor(page, () => document.getElementById("hotkeyStatus").textContent !== "");
    // Coral texts too: an error under the dictionary and the support form.
    await page.fill("#vocab-input", "Supabase");
    await page.click("#vocab-add-btn");
    await waitFor(page, () => document.getElementById("vocab-status").textContent !== "");
    await page.click("#btn-support");
    await page.click("#btn-support-send");
    await waitFor(page, () => document.getElementById("support-status").textContent !== "");
    // The whole page at once, so nothing is judged while scrolled out of view.
    const tall = await page.$eval(".content", (el) => el.scrollHeight);
    await page.setViewportSize({ width: VIEW.width, height: tall + 60 });
    assert.deepEqual(await page.evaluate(pageContrastFailures), [], lang);

    // Our ring in the palette on the key cap, not the browser's blue.
    await page.keyboard.press("Tab");
    await page.focus("#hotkey");
    const ring = await page.$eval("#hotkey", (el) => {
      const style = getComputedStyle(el);
      return [style.outlineStyle, style.outlineColor];
    });
    assert.deepEqual(ring, ["solid", "rgb(196, 64, 29)"], lang);
    await page.close();
  }
});
