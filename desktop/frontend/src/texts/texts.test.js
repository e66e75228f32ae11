import { test } from "node:test";
import assert from "node:assert/strict";

import EN from "./en.js";
import { UI_KEYS } from "./keys.js";
import {
  LANGUAGES,
  currentLanguage,
  currentLocale,
  errorText,
  hasText,
  installErrorTable,
  installUiTable,
  loadLanguage,
  plural,
  setLanguage,
  setTableLoader,
  systemLanguage,
  translate,
} from "./texts.js";

// Families in the order of their first key, with their sizes.
const FAMILIES = [
  ["app", 1], ["mode", 9], ["menu", 59], ["keys", 38], ["nav", 15], ["del", 17], ["eula", 7],
  ["thirdParty", 2], ["theme", 3], ["session", 1], ["start", 60], ["settings", 36], ["ws", 60],
  ["pane", 52], ["editor", 29], ["realms", 34], ["names", 9], ["ol", 32], ["snap", 44],
  ["ubahns", 11], ["abos", 11], ["conflict", 28], ["journal", 13], ["users", 55], ["common", 22],
  ["server", 26], ["ls", 64], ["pk", 16], ["bk", 54], ["cmp", 20], ["status", 9], ["hl", 154],
  ["attach", 42], ["search", 68], ["export", 127], ["pandoc", 18], ["window", 1], ["fmt", 6],
  ["md", 141], ["dblink", 5], ["diff", 54],
];

const placeholders = (text) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

test("the key list holds 1453 distinct keys, family by family", () => {
  assert.equal(UI_KEYS.length, 1453);
  assert.equal(new Set(UI_KEYS).size, UI_KEYS.length);
  for (const k of UI_KEYS) assert.match(k, /^[A-Za-z]+(\.[A-Za-z0-9_ü]+)+$/, k);
  // Each family is one run of keys; the runs come in the families' order.
  const runs = [];
  for (const k of UI_KEYS) {
    const f = k.split(".")[0];
    if (runs.length === 0 || runs[runs.length - 1][0] !== f) runs.push([f, 0]);
    runs[runs.length - 1][1]++;
  }
  assert.deepEqual(runs, FAMILIES);
});

test("the English table has exactly the key list's keys, each with a text", () => {
  assert.deepEqual(Object.keys(EN), [...UI_KEYS]);
  for (const k of UI_KEYS) {
    assert.equal(typeof EN[k], "string", k);
    assert.notEqual(EN[k].trim(), "", k);
  }
});

test("plural keys come in pairs with the same placeholders", () => {
  const keys = new Set(UI_KEYS);
  // "export.split.one" names the split value "one", not a plural form.
  for (const k of UI_KEYS.filter((x) => x !== "export.split.one")) {
    const m = /^(.*)\.(one|other)$/.exec(k);
    if (!m) continue;
    const twin = `${m[1]}.${m[2] === "one" ? "other" : "one"}`;
    assert.ok(keys.has(twin), `${k} has no ${twin}`);
    assert.deepEqual(placeholders(EN[k]), placeholders(EN[twin]), k);
    assert.ok(placeholders(EN[k]).includes("n"), `${k} does not show the count`);
  }
});

test("translate looks in the current language, then English, then German, then gives the key", () => {
  installUiTable("de", { "t.onlyDe": "nur deutsch", "t.both": "beide", "t.all": "alle" });
  installUiTable("ja", { "t.all": "すべて" });
  try {
    setLanguage("ja");
    const cases = [
      ["t.all", "すべて"],
      ["t.onlyDe", "nur deutsch"],
      ["t.nowhere", "t.nowhere"],
      ["status.synced", "Everything synced"],
      ["constructor", "constructor"],
      ["__proto__", "__proto__"],
    ];
    for (const [key, want] of cases) assert.equal(translate(key), want, key);
    setLanguage("de");
    assert.equal(translate("t.both"), "beide");
    // German has no table of its own here beyond the test rows: English fills in.
    assert.equal(translate("status.synced"), "Everything synced");
  } finally {
    installUiTable("de", {});
    installUiTable("ja", {});
    setLanguage("de");
  }
});

test("placeholders are filled from the parameters; those without a value stay", () => {
  setLanguage("en");
  const cases = [
    ["eula.acceptedAt", { version: "3", when: "today" }, "Version 3 accepted on today"],
    ["eula.acceptedAt", { version: 3 }, "Version 3 accepted on {when}"],
    ["eula.acceptedAt", { version: null, when: undefined }, "Version {version} accepted on {when}"],
    ["eula.acceptedAt", { version: 0, when: "" }, "Version 0 accepted on "],
    ["eula.acceptedAt", undefined, "Version {version} accepted on {when}"],
    // A parameter's text is inserted as it is, never read as a placeholder again.
    ["mode.conn", { name: "<b>{name}</b>" }, "Connection: <b>{name}</b>"],
    ["mode.conn", { name: "$& $1 $$" }, "Connection: $& $1 $$"],
    // Only own parameters count: nothing comes from Object.prototype.
    ["window.title", Object.create({ name: "inherited" }), "Orvalin – {name}"],
  ];
  for (const [key, params, want] of cases) assert.equal(translate(key, params), want, `${key} ${JSON.stringify(params)}`);
  installUiTable("de", { "t.proto": "{constructor} {toString}" });
  try {
    assert.equal(translate("t.proto", {}), "{constructor} {toString}");
  } finally {
    installUiTable("de", {});
    setLanguage("de");
  }
});

test("hasText tells the catalogue's keys from built ones", () => {
  assert.equal(hasText("settings.accent.petrol"), true);
  assert.equal(hasText("settings.accent.orange"), false);
  assert.equal(hasText("hasOwnProperty"), false);
});

test("errorText finds a sentence by key or gives undefined; an error object falls back to its message", () => {
  installErrorTable({
    NOT_FOUND: "Not found.",
    "NOT_FOUND.backup_item": "The backup item {item} does not exist.",
  });
  installErrorTable([["NOT_FOUND", "Nicht gefunden."], { key: "INTERNAL", text: "Interner Fehler." }], "de");
  try {
    setLanguage("en");
    assert.equal(errorText("NOT_FOUND.backup_item", { item: "full-3" }), "The backup item full-3 does not exist.");
    assert.equal(errorText("NOT_FOUND.backup_item"), "The backup item {item} does not exist.");
    assert.equal(errorText("NOT_AVAILABLE.not_built"), undefined);
    assert.equal(errorText("toString"), undefined);
    assert.equal(errorText("INTERNAL"), "Interner Fehler."); // German is the last resort
    setLanguage("ja");
    assert.equal(errorText("NOT_FOUND"), "Not found."); // English before German
    setLanguage("de");
    assert.equal(errorText("NOT_FOUND"), "Nicht gefunden.");

    setLanguage("en");
    const objects = [
      [{ code: "NOT_FOUND", key: "NOT_FOUND.backup_item", params: { item: "x" }, message: "eng" }, "The backup item x does not exist."],
      [{ code: "NOT_AVAILABLE", key: "NOT_AVAILABLE.not_built", params: {}, message: "Not built in." }, "Not built in."],
      [{ code: "PERMISSION_DENIED", key: "PERMISSION_DENIED.export_template_untrusted", message: "<i>untrusted</i>" }, "<i>untrusted</i>"],
      [{ code: "NOT_FOUND", message: "gone" }, "Not found."],
      [{ key: "X.y" }, "X.y"],
    ];
    for (const [err, want] of objects) assert.equal(errorText(err), want, JSON.stringify(err));
    for (const odd of [null, undefined, 42, true]) assert.equal(errorText(odd), undefined);
  } finally {
    installErrorTable({});
    installErrorTable({}, "de");
    setLanguage("de");
  }
});

test("plural follows each locale's rule and groups the count", () => {
  const cases = [
    ["en", 1, "1 conflict"],
    ["en", 3, "3 conflicts"],
    ["en", 0, "0 conflicts"],
    ["en", 1234, "1,234 conflicts"],
    ["de", 1, "1 conflict"],
    ["de", 1234, "1.234 conflicts"],
    // Japanese knows only the form "other".
    ["ja", 1, "1 conflicts"],
    // French and Brazilian Portuguese count 0 as "one".
    ["fr", 0, "0 conflict"],
    ["pt", 0, "0 conflict"],
    ["es", 0, "0 conflicts"],
  ];
  try {
    for (const [lang, n, want] of cases) {
      setLanguage(lang);
      assert.equal(plural("status.conflicts", n).replace(/\u202f|\u00a0/g, " "), want, `${lang} ${n}`);
    }
    setLanguage("en");
    assert.equal(plural("snap.saved.frozen", 2, { name: "Draft", n: "ignored" }), "“Draft” saved. 2 anchors were frozen: work there continues in a new version.");
  } finally {
    setLanguage("de");
  }
});

test("setLanguage takes the seven codes and falls back to German", () => {
  const doc = { documentElement: { lang: "" } };
  globalThis.document = doc;
  try {
    assert.deepEqual(LANGUAGES.map((l) => l.code), ["de", "en", "fr", "ja", "es", "zh", "pt"]);
    for (const l of LANGUAGES) {
      assert.equal(setLanguage(l.code), l.code);
      assert.equal(currentLocale(), l.locale);
      assert.equal(doc.documentElement.lang, l.code);
    }
    for (const bad of ["ko", "EN", "", null, undefined, "constructor"]) {
      setLanguage("en");
      assert.equal(setLanguage(bad), "de", String(bad));
      assert.equal(currentLanguage(), "de");
      assert.equal(currentLocale(), "de-DE");
      assert.equal(doc.documentElement.lang, "de");
    }
  } finally {
    delete globalThis.document;
    setLanguage("de");
  }
});

test("systemLanguage takes the first preferred language when it is one of ours, else English", () => {
  const cases = [
    [{ languages: ["pt-PT", "de-DE"] }, "pt"],
    [{ languages: ["ko-KR", "de-DE"] }, "en"],
    [{ languages: ["fr-CA"], language: "ja-JP" }, "fr"],
    [{ languages: ["EN-gb"] }, "en"],
    [{ languages: ["zh-Hant-TW"] }, "zh"],
    [{ languages: ["ja"] }, "ja"],
    [{ languages: [], language: "es-MX" }, "es"],
    [{ language: "nl-NL" }, "en"],
    [{ languages: [], language: "" }, "de"],
    [{}, "de"],
    [null, "de"],
  ];
  for (const [nav, want] of cases) assert.equal(systemLanguage(nav), want, JSON.stringify(nav));
});

test("a language's tables are fetched once, before it is applied; a failed fetch falls back and is tried again", async () => {
  const asked = [];
  let failing = true;
  setTableLoader(async (code) => {
    asked.push(code);
    await new Promise((r) => setTimeout(r, 5));
    if (code === "es" && failing) throw new Error("chunk missing");
    return { ui: { "status.synced": `synced (${code})` }, errors: { NOT_FOUND: `not found (${code})` } };
  });
  const errors = console.error;
  console.error = () => {};
  try {
    // Two windows' worth of calls at once fetch once; unknown codes and
    // English fetch nothing.
    await Promise.all([loadLanguage("fr"), loadLanguage("fr"), loadLanguage("ko"), loadLanguage(undefined)]);
    await loadLanguage("fr");
    assert.deepEqual(asked, ["fr"]);
    setLanguage("fr");
    assert.equal(translate("status.synced"), "synced (fr)");
    assert.equal(errorText("NOT_FOUND"), "not found (fr)");

    await loadLanguage("es");
    setLanguage("es");
    assert.equal(translate("status.synced"), "Everything synced");
    failing = false;
    await loadLanguage("es");
    assert.equal(translate("status.synced"), "synced (es)");
    assert.deepEqual(asked, ["fr", "es", "es"]);
  } finally {
    console.error = errors;
    setTableLoader(null);
    installUiTable("fr", {});
    installUiTable("es", {});
    installErrorTable({}, "fr");
    installErrorTable({}, "es");
    setLanguage("de");
  }
});
