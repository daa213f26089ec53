// Fixed HUD texts, the error-message table and the result cuts; pure, so node can test it directly.

export const LISTEN_WORD = "يستمع";
export const PROCESS_WORDS = ["يحلّل", "يترجم", "ينقّح"];
export const CANCEL_TEXT = "أُلغي التسجيل — لم يُكتب شيء";
export const ERROR_FALLBACK_MESSAGE = "error";

export const DONE_HIDE_MS = 3000;
export const CANCEL_HIDE_MS = 1200;
export const ERROR_HIDE_MS = 20000;
export const ROTATE_MS = 1100;
export const ENGLISH_CUT = 60;
export const RAW_ERROR_CUT = 70;

// First match wins, so a message naming both a time-out and the engine reads as a time-out.
const ERROR_TEXTS = [
  [["request timeout"], "تأخر الاتصال — حاول مرة أخرى"],
  [["empty speech", "empty result"], "لم يصلنا صوت واضح — حاول مرة أخرى"],
  [["no audio captured"], "لم نلتقط أي صوت — تأكد من اختيار الميكروفون الصحيح وحاول مرة أخرى"],
  [["not recording"], "لا يوجد تسجيل نشط — ابدأ من جديد"],
  [["allow Accessibility"], "النص منسوخ ✓ — فعّل «إمكانية الوصول» ليعمل اللصق التلقائي"],
  [["⌘V to paste"], "النص منسوخ ✓ — اضغط ⌘V للصق"],
  [["mic access needed"], "نحتاج صلاحية الميكروفون — إعدادات النظام ← الخصوصية ← الميكروفون"],
  [["ready — paste with"], "النص جاهز — الصقه من «لصق آخر إملاء» في أيقونة الشريط"],
  [["rewrite broke off"], "انقطعت الصياغة — النص محفوظ، الصقه من «لصق آخر إملاء»"],
  [["no dictation to paste"], "لا يوجد إملاء للصقه بعد"],
  [["stt", "rewrite", "engine", "unreachable"], "تأخرت الخدمة — حاول مرة أخرى"],
];
const UNKNOWN_ERROR_TEXT = "حدث خطأ غير متوقع — حاول مرة أخرى";

export function arabicForError(message) {
  const lower = String(message).toLowerCase();
  for (const [patterns, text] of ERROR_TEXTS) {
    if (patterns.some((p) => lower.includes(p.toLowerCase()))) return text;
  }
  return UNKNOWN_ERROR_TEXT;
}

// Cuts by UTF-16 code units like String.slice, without an ellipsis; absent text becomes empty.
export function cut(text, max) {
  return text == null ? "" : String(text).slice(0, max);
}
