import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startRig, waitFor } from "../harness.js";
import { TEXTS } from "../../texts.js";

let rig;
before(async () => (rig = await startRig()));
after(async () => {
  await rig.close();
  assert.deepEqual(rig.failures, []);
});

// The faces the pages embed, by the family names inside their files ("IBM Plex Sans Arabic
// Medium" for the medium weight).
const OUR_FACES = ["IBM Plex Sans Arabic", "Inter", "Poppins", "Noto Sans Symbols 2"];
const ours = (font) => font.isCustomFont && OUR_FACES.some((face) => font.familyName.startsWith(face));
const ARABIC = /[\u0600-\u06FF]/;

// The fonts the browser really drew each element's Arabic text with (not the CSS stack, which
// names a face whether or not it has the glyphs): [{where, text, fonts}] for every element
// with a visible text node holding Arabic.
async function fontsOfArabicText(page) {
  const count = await page.evaluate((arabic) => {
    const re = new RegExp(arabic);
    let n = 0;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!re.test(node.textContent) || el.dataset.fontProbe || el.getClientRects().length === 0) continue;
      el.dataset.fontProbe = String(n++);
    }
    return n;
  }, ARABIC.source);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
  const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector: "[data-font-probe]" });
  assert.equal(nodeIds.length, count);
  const out = [];
  for (const nodeId of nodeIds) {
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    const { outerHTML } = await cdp.send("DOM.getOuterHTML", { nodeId });
    out.push({ where: outerHTML.slice(0, 90), fonts });
  }
  await page.evaluate(() => document.querySelectorAll("[data-font-probe]").forEach((el) => delete el.dataset.fontProbe));
  await cdp.detach();
  return out;
}

// Every glyph of an Arabic text comes from an embedded face, the Arabic letters from Plex.
function assertNoFallback(probes, label) {
  assert.ok(probes.length > 0, `${label}: no Arabic text was found`);
  for (const { where, fonts } of probes) {
    const names = fonts.map((f) => `${f.familyName}${f.isCustomFont ? "" : " (system)"}`);
    assert.ok(fonts.every(ours), `${label}: ${where} → ${names}`);
    assert.ok(fonts.some((f) => f.familyName.startsWith("IBM Plex Sans Arabic")), `${label}: ${where} → ${names}`);
  }
}

const SETTINGS_ANSWERS = {
  load_config: { hotkey: "Control+Super+K", tap_modifier: "option", sounds: true, mic_button: true },
  hotkey_status: "grab refused",
  request_mic_permission: false,
  ax_trusted: false,
  app_version: "0.1.39",
  engine_call: ({ body }) => ({ terms: [{ id: "a", term: "سوبابيس" }, { id: "b", term: "Figma" }] }),
};

test("every Arabic text of the settings page is drawn with the embedded faces, in both languages", async () => {
  for (const lang of ["en", "ar"]) {
    const { page } = await rig.open("settings.html", {
      answers: SETTINGS_ANSWERS, viewport: { width: 720, height: 2000 }, clock: false,
    });
    await page.evaluate((v) => localStorage.setItem("quorvel_lang", v), lang);
    await page.reload();
    await waitFor(page, () => document.querySelectorAll("#vocab-list .chip").length === 2 &&
      !document.getElementById("ax-desc").dataset.t?.endsWith("checking"));
    await page.click("#btn-support");
    await page.evaluate(() => document.fonts.ready);
    assertNoFallback(await fontsOfArabicText(page), `settings ${lang}`);
    await page.close();
  }
});

test("every HUD state's Arabic text is drawn with the embedded faces", async () => {
  const { page, bridge } = await rig.open("hud.html");
  const errors = ["request timeout", "empty result", "no audio captured", "not recording",
    "copied — auto-paste needs X11 with the XTEST extension", "copied — Ctrl+V to paste",
    "mic access needed", "engine: status 500", "disk full"];
  const payloads = [
    { state: "listening" }, { state: "processing" }, { state: "canceled" },
    { state: "done", english: "The weather is nice today.", arabic: "الطقس جميل اليوم." },
    ...errors.map((message) => ({ state: "error", message })),
  ];
  assert.ok(Object.keys(TEXTS.ar).some((k) => k.startsWith("hud.err.")));
  for (const payload of payloads) {
    await bridge.emit("quorvel://hud", payload);
    await page.evaluate(() => document.fonts.ready);
    assertNoFallback(await fontsOfArabicText(page), JSON.stringify(payload));
  }
  // The rotation's other words.
  for (let i = 0; i < 2; i++) {
    await bridge.emit("quorvel://hud", { state: "processing" });
    await page.clock.runFor(1100 * (i + 1));
    assertNoFallback(await fontsOfArabicText(page), `processing word ${i + 2}`);
  }
});
