// The interface's words: the UI-text and error catalogues per language, the
// current language of this window, and placeholder filling. Lookups never
// fail: a missing UI text shows its key, a missing error text gives
// undefined so the caller can fall back.

import EN from "./en.js";

// In the order of the language choice in the settings view.
export const LANGUAGES = Object.freeze([
  Object.freeze({ code: "de", name: "Deutsch", locale: "de-DE" }),
  Object.freeze({ code: "en", name: "English", locale: "en-US" }),
  Object.freeze({ code: "fr", name: "Français", locale: "fr-FR" }),
  Object.freeze({ code: "ja", name: "日本語", locale: "ja-JP" }),
  Object.freeze({ code: "es", name: "Español", locale: "es-ES" }),
  Object.freeze({ code: "zh", name: "简体中文", locale: "zh-CN" }),
  Object.freeze({ code: "pt", name: "Português (Brasil)", locale: "pt-BR" }),
]);

// German is the reference language: the default and the fallback for an
// unknown code.
const REFERENCE = "de";

// Maps, not plain objects, so that a key such as "constructor" never finds
// something of Object.prototype.
const uiTables = new Map([["en", new Map(Object.entries(EN))]]);
const errorTables = new Map();

let current = REFERENCE;

function isLanguage(code) {
  return LANGUAGES.some((l) => l.code === code);
}

function toMap(rows) {
  const m = new Map();
  if (Array.isArray(rows)) {
    for (const r of rows) {
      if (Array.isArray(r) && typeof r[0] === "string" && typeof r[1] === "string") m.set(r[0], r[1]);
      else if (r && typeof r.key === "string" && typeof r.text === "string") m.set(r.key, r.text);
    }
  } else if (rows && typeof rows === "object") {
    for (const [k, v] of Object.entries(rows)) if (typeof v === "string") m.set(k, v);
  }
  return m;
}

// The UI texts of one language (key → text). English is built in; the
// others arrive as their tables are written.
export function installUiTable(code, table) {
  uiTables.set(code, toMap(table));
}

// Where the tables of the other languages come from: the bundle's entry
// installs a loader that fetches a language's two tables on first use.
let tableLoader = null;
const loadedLanguages = new Map();

export function setTableLoader(load) {
  tableLoader = typeof load === "function" ? load : null;
  loadedLanguages.clear();
}

// Installs the tables of a language before it is applied; a language whose
// tables cannot be had falls back as every missing text does. Resolves when
// done, never fails.
export function loadLanguage(code) {
  if (!isLanguage(code) || tableLoader === null) return Promise.resolve();
  let done = loadedLanguages.get(code);
  if (!done) {
    done = (async () => {
      try {
        const { ui, errors } = (await tableLoader(code)) ?? {};
        if (ui) installUiTable(code, ui);
        if (errors) installErrorTable(errors, code);
      } catch (e) {
        loadedLanguages.delete(code);
        console.error(`texts of "${code}" not loaded:`, e);
      }
    })();
    loadedLanguages.set(code, done);
  }
  return done;
}

// The error sentences of one language: an object key → text, or rows of
// [key, text] or {key, text}. The English table is generated from the core
// catalogue at build time and installed by the entry point.
export function installErrorTable(rows, code = "en") {
  errorTables.set(code, toMap(rows));
}

// Current language first, then English, then German.
function find(tables, key) {
  for (const code of [current, "en", REFERENCE]) {
    const t = tables.get(code);
    if (t && t.has(key)) return t.get(key);
  }
  return undefined;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// A placeholder without a parameter (or with null/undefined) stays as it is.
function fill(text, params) {
  if (!params || typeof params !== "object") return text;
  return text.replace(PLACEHOLDER, (whole, name) => {
    if (!Object.hasOwn(params, name)) return whole;
    const v = params[name];
    return v === null || v === undefined ? whole : String(v);
  });
}

export function translate(key, params) {
  const t = find(uiTables, key);
  return t === undefined ? String(key) : fill(t, params);
}

export function hasText(key) {
  return find(uiTables, key) !== undefined;
}

// errorText(key, params): the sentence, or undefined when no table has the
// key. errorText(errorObject): the sentence for its key with its params,
// else the object's own message (keys the catalogue has no row for).
export function errorText(err, params) {
  if (typeof err === "string") {
    const t = find(errorTables, err);
    return t === undefined ? undefined : fill(t, params);
  }
  if (!err || typeof err !== "object") return undefined;
  const key = typeof err.key === "string" && err.key ? err.key : err.code;
  const t = typeof key === "string" && key ? find(errorTables, key) : undefined;
  if (t !== undefined) return fill(t, err.params);
  if (typeof err.message === "string") return err.message;
  return typeof key === "string" && key ? key : undefined;
}

export function setLanguage(code) {
  current = isLanguage(code) ? code : REFERENCE;
  const doc = globalThis.document;
  // Setting it, even to the same value, restyles the whole page: every
  // settings change (a move in the workspace is one) would pay for that.
  if (doc && doc.documentElement && doc.documentElement.lang !== current) doc.documentElement.lang = current;
  return current;
}

export function currentLanguage() {
  return current;
}

export function currentLocale() {
  const l = LANGUAGES.find((x) => x.code === current);
  return l ? l.locale : "de-DE";
}

// The system's first preferred language (else its language, else German),
// cut to two lower-case letters: that code when it is one of ours, else
// English.
export function systemLanguage(nav = globalThis.navigator) {
  let tag = "";
  if (nav) {
    if (Array.isArray(nav.languages) && typeof nav.languages[0] === "string" && nav.languages[0]) tag = nav.languages[0];
    else if (typeof nav.language === "string") tag = nav.language;
  }
  if (!tag) return REFERENCE;
  const code = tag.slice(0, 2).toLowerCase();
  return isLanguage(code) ? code : "en";
}

const pluralRules = new Map();
const countFormats = new Map();

function cached(cache, locale, make) {
  let v = cache.get(locale);
  if (!v) {
    v = make(locale);
    cache.set(locale, v);
  }
  return v;
}

// The form "one" of the locale's plural rule takes base + ".one", every
// other form base + ".other"; {n} is the count as a grouped whole number.
export function plural(base, count, params) {
  const locale = currentLocale();
  const rule = cached(pluralRules, locale, (l) => new Intl.PluralRules(l));
  const fmt = cached(countFormats, locale, (l) => new Intl.NumberFormat(l, { maximumFractionDigits: 0 }));
  const n = Number(count);
  const form = rule.select(n) === "one" ? "one" : "other";
  return translate(`${base}.${form}`, { ...(params || {}), n: fmt.format(n) });
}
