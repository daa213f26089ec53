// The settings page's current language: applying it to the document and switching it from the header.
import { LANG_STORAGE_KEY, languageFromStored, lookup } from "./texts.js";

let current = "en";
const refreshers = [];

export const currentLanguage = () => current;
export const t = (key, values) => lookup(current, key, values);

// Sets an element's text from a key; with follow, later language switches re-apply it.
export function setText(el, key, { follow = false } = {}) {
  if (follow) el.dataset.t = key;
  else delete el.dataset.t;
  el.textContent = t(key);
}

export function applyLanguage(lang) {
  current = lang;
  const root = document.documentElement;
  root.lang = lang;
  root.dir = lang === "ar" ? "rtl" : "ltr";
  document.body.classList.toggle("ar", lang === "ar");
  for (const el of document.querySelectorAll("[data-t]")) el.textContent = t(el.dataset.t);
  for (const b of document.querySelectorAll("#lang-seg [data-lang]")) {
    b.classList.toggle("active", b.dataset.lang === lang);
  }
}

export function registerRefresh(action) {
  refreshers.push(action);
}

function storedLanguage() {
  try {
    return languageFromStored(localStorage.getItem(LANG_STORAGE_KEY));
  } catch {
    return "en";
  }
}

export function initLanguage() {
  applyLanguage(storedLanguage());
  for (const b of document.querySelectorAll("#lang-seg button")) {
    b.addEventListener("click", () => {
      const lang = b.dataset.lang || "en";
      if (lang === current) return;
      try {
        localStorage.setItem(LANG_STORAGE_KEY, lang);
      } catch {
        // Storage can be unavailable; the switch still applies for this session.
      }
      applyLanguage(lang);
      for (const action of refreshers) action();
    });
  }
}
