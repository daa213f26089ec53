import { test } from "node:test";
import assert from "node:assert/strict";
import { TEXTS, languageFromStored, lookup } from "../../texts.js";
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
