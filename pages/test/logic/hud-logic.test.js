import { test } from "node:test";
import assert from "node:assert/strict";
import { arabicForError, cut } from "../../hud-logic.js";

const TIMEOUT = "تأخر الاتصال — حاول مرة أخرى";
const EMPTY = "لم يصلنا صوت واضح — حاول مرة أخرى";
const NO_AUDIO = "لم نلتقط أي صوت — تأكد من اختيار الميكروفون الصحيح وحاول مرة أخرى";
const NOT_RECORDING = "لا يوجد تسجيل نشط — ابدأ من جديد";
const ALLOW_AX = "النص منسوخ ✓ — فعّل «إمكانية الوصول» ليعمل اللصق التلقائي";
const PASTE = "النص منسوخ ✓ — اضغط ⌘V للصق";
const MIC = "نحتاج صلاحية الميكروفون — إعدادات النظام ← الخصوصية ← الميكروفون";
const SERVICE = "تأخرت الخدمة — حاول مرة أخرى";
const UNKNOWN = "حدث خطأ غير متوقع — حاول مرة أخرى";
const READY = "النص جاهز — الصقه من «لصق آخر إملاء» في أيقونة الشريط";
const BROKE_OFF = "انقطعت الصياغة — النص محفوظ، الصقه من «لصق آخر إملاء»";

test("error messages map to their Arabic text, first pattern winning, case ignored", () => {
  const cases = [
    ["engine request timeout", TIMEOUT], // names the engine too, but the time-out comes first
    ["Request Timeout", TIMEOUT],
    ["EMPTY SPEECH", EMPTY],
    ["transcribe: empty result", EMPTY],
    ["no audio captured (stt skipped)", NO_AUDIO],
    ["not recording", NOT_RECORDING],
    ["text copied — allow Accessibility to paste", ALLOW_AX],
    ["text copied — press ⌘V to paste", PASTE],
    ["Mic access needed", MIC],
    ["stt session failed", SERVICE],
    ["rewrite stream broke", SERVICE],
    ["ready — paste with Paste last dictation in the tray", READY],
    ["rewrite broke off — transcript kept: Paste last dictation in the tray", BROKE_OFF], // before "rewrite"
    ["engine: status 502", SERVICE],
    ["host unreachable", SERVICE],
    ["disk full", UNKNOWN],
    ["", UNKNOWN],
  ];
  for (const [message, expected] of cases) assert.equal(arabicForError(message), expected, message);
});

test("cut counts UTF-16 code units and adds no ellipsis", () => {
  assert.equal(cut("x".repeat(61), 60), "x".repeat(60));
  assert.equal(cut("short", 60), "short");
  assert.equal(cut("😀".repeat(31), 60), "😀".repeat(30)); // each emoji is two units
  assert.equal(cut("a" + "😀".repeat(35), 70).length, 70);
  assert.equal(cut(undefined, 60), "");
  assert.equal(cut(null, 70), "");
});
