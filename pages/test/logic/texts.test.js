import { test } from "node:test";
import assert from "node:assert/strict";
import { PLATFORM_TEXTS, TEXTS, languageFromStored, lookup } from "../../texts.js";
import { meansNoPlatformBuild } from "../../update-logic.js";

test("lookup falls back from the language to English to the key", () => {
  assert.equal(lookup("ar", "perm.fix"), "إصلاح");
  assert.equal(lookup("en", "perm.fix"), "Fix");
  assert.equal(lookup("fr", "perm.fix"), "Fix");
  assert.equal(lookup("ar", "no.such.key"), "no.such.key");

  const arabic = TEXTS.ar["dict.add"];
  delete TEXTS.ar["dict.add"];
  try {
    assert.equal(lookup("ar", "dict.add"), "Add");
  } finally {
    TEXTS.ar["dict.add"] = arabic;
  }
});

test("values fill their placeholder literally", () => {
  assert.equal(lookup("en", "upd.downloading", { v: "1.4.0" }), "Downloading v1.4.0…");
  assert.equal(lookup("ar", "upd.downloading", { v: "1.4.0" }), "جاري تنزيل v1.4.0…");
  assert.equal(lookup("en", "upd.downloading", { v: "$&" }), "Downloading v$&…");
  assert.equal(lookup("en", "upd.downloading"), "Downloading v{v}…");
});

test("only a stored \"ar\" selects Arabic", () => {
  for (const [stored, lang] of [["ar", "ar"], ["en", "en"], ["fr", "en"], ["AR", "en"], [null, "en"]]) {
    assert.equal(languageFromStored(stored), lang, String(stored));
  }
});

test("English and Arabic tables have the same keys", () => {
  assert.deepEqual(Object.keys(TEXTS.ar).sort(), Object.keys(TEXTS.en).sort());
});

// Words that only mean something on a Mac: its key symbols, permission lists and settings panes.
const MAC_WORDS = [
  "⌘", "⌥", "⌃", "⇧", "− button", "زر −", "System Settings", "إعدادات النظام", "Applications",
  "Accessibility", "إمكانية الوصول",
];

test("on Linux no text in either language names a Mac facility", () => {
  for (const lang of ["en", "ar"]) {
    for (const key of Object.keys(TEXTS.en)) {
      const text = lookup(lang, key, {}, "linux");
      for (const word of MAC_WORDS) assert.ok(!text.includes(word), `${lang} ${key}: ${text}`);
    }
  }
  assert.equal(lookup("en", "hud.err.pasteByHand"), "Text copied ✓ — press Ctrl+V to paste", "this build is for Linux");
});

test("a desktop's layer replaces existing texts in both languages; the Mac build keeps the table's", () => {
  for (const [platform, layer] of Object.entries(PLATFORM_TEXTS)) {
    assert.deepEqual(Object.keys(layer.ar).sort(), Object.keys(layer.en).sort(), platform);
    for (const key of Object.keys(layer.en)) assert.ok(key in TEXTS.en, `${platform}: ${key} is not in the table`);
  }
  assert.equal(lookup("en", "perm.axNeed", {}, "macos"),
    "Not responding — remove Quorvel from the Accessibility list (− button), then reopen the app");
  assert.equal(lookup("ar", "hud.err.pasteByHand", {}, "macos"), "النص منسوخ ✓ — اضغط ⌘V للصق");
  assert.equal(lookup("ar", "hud.err.pasteByHand", {}, "linux"), "النص منسوخ ✓ — اضغط Ctrl+V للصق");
  // The lookup rule holds inside the layer: a language it lacks falls back to its English.
  assert.equal(lookup("fr", "perm.ax", {}, "linux"), "Auto-paste");
});

test("an update error naming a missing platform build means already up to date", () => {
  const cases = [
    ["the platform `linux-x86_64` was not found in the response `platforms` object", true],
    ["Could not find a fallback platform", true],
    ["No platforms found", true],
    ["Platform linux-x86_64 NOT found", true],
    ["no fallback platform in manifest", true],
    ["no platforms in manifest", true],
    ["platform found, but not usable", false],
    ["network error: connection refused", false],
  ];
  for (const [text, latest] of cases) assert.equal(meansNoPlatformBuild(text), latest, text);
});
