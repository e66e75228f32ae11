import { test } from "node:test";
import assert from "node:assert/strict";
import { toErrorObject, renderError, errorMessage } from "./errors.js";

// A small catalogue in the shape the texts module offers: the current
// language first, then English, then German; a key missing everywhere gives
// nothing; "{name}" placeholders filled, a missing parameter left as it is.
const TABLES = {
  en: {
    NOT_FOUND: "Not found.",
    INTERNAL: "Internal error.",
    "NOT_FOUND.backup_item": "No backup item {item} in {dir}.",
  },
  de: {
    NOT_FOUND: "Nicht gefunden.",
    INTERNAL: "Interner Fehler.",
    "NOT_FOUND.backup_item": "Kein Sicherungsteil {item} in {dir}.",
  },
};

function catalogue(lang) {
  return {
    currentLanguage: () => lang,
    errorText(key, params = {}) {
      for (const l of [lang, "en", "de"]) {
        const t = TABLES[l]?.[key];
        if (t !== undefined) return t.replace(/\{(\w+)\}/g, (m, n) => (params[n] == null ? m : String(params[n])));
      }
      return undefined;
    },
  };
}

const item = {
  code: "NOT_FOUND",
  key: "NOT_FOUND.backup_item",
  params: { item: "<b>teil-3</b>", dir: "/srv/sich" },
  message: "No backup item <b>teil-3</b>.",
};
const bare = { code: "INTERNAL", key: "INTERNAL", params: {}, message: "disk <i>full</i>" };
const unknownKey = { code: "NOT_FOUND", key: "NOT_FOUND.flux", params: { x: "1" }, message: "no flux 1" };
const unknownCategory = { code: "WEIRD", key: "WEIRD.thing", params: {}, message: "weird thing" };
const circular = { a: 1 };
circular.self = circular;

// [what, value, English, German]
const CASES = [
  ["coded error with params", item, "No backup item <b>teil-3</b> in /srv/sich.", "Kein Sicherungsteil <b>teil-3</b> in /srv/sich."],
  ["coded error lacking a param keeps the placeholder", { ...item, params: { item: "x" } }, "No backup item x in {dir}.", "Kein Sicherungsteil x in {dir}."],
  ["bare category", bare, "disk <i>full</i>", "Interner Fehler. (disk <i>full</i>)"],
  ["bare category without a message", { ...bare, message: "" }, "Internal error.", "Interner Fehler."],
  ["unknown key of a known category", unknownKey, "no flux 1", "Nicht gefunden. (no flux 1)"],
  ["unknown category", unknownCategory, "weird thing", "weird thing"],
  ["params not an object", { ...item, params: "junk" }, "No backup item {item} in {dir}.", "Kein Sicherungsteil {item} in {dir}."],
  ["CODE: text", "NOT_FOUND: no realm 9", "no realm 9", "Nicht gefunden. (no realm 9)"],
  ["CODE: text over lines", "INTERNAL: first\nsecond", "first\nsecond", "Interner Fehler. (first\nsecond)"],
  ["CODE: text of an unknown category", "NOPE: <script>x</script>", "<script>x</script>", "<script>x</script>"],
  ["one-letter word is plain text", "X: text", "X: text", "X: text"],
  ["lower-case word is plain text", "command foo not found", "command foo not found", "command foo not found"],
  ["JSON text of an error", JSON.stringify(bare), "disk <i>full</i>", "Interner Fehler. (disk <i>full</i>)"],
  ["JSON text without a code", '{"a":1}', '{"a":1}', '{"a":1}'],
  ["JSON text with a code, no message", '{"code":"NOT_FOUND"}', '{"code":"NOT_FOUND"}', 'Nicht gefunden. ({"code":"NOT_FOUND"})'],
  ["broken JSON text", "{oops", "{oops", "{oops"],
  ["script error", new TypeError("x is <undefined>"), "x is <undefined>", "x is <undefined>"],
  ["number", 42, "42", "42"],
  ["plain object", { reason: "gone" }, '{"reason":"gone"}', '{"reason":"gone"}'],
  ["circular object", circular, "[object Object]", "[object Object]"],
  ["null", null, "", ""],
  ["undefined", undefined, "", ""],
  ["empty text", "", "", ""],
];

test("every error shape renders in English and German", () => {
  for (const [what, value, en, de] of CASES) {
    assert.equal(renderError(value, catalogue("en")), en, "en: " + what);
    assert.equal(renderError(value, catalogue("de")), de, "de: " + what);
  }
});

test("a language without its own sentence adds the English detail to the category", () => {
  assert.equal(renderError(bare, catalogue("ja")), "Internal error. (disk <i>full</i>)");
  assert.equal(renderError(item, catalogue("ja")), "No backup item <b>teil-3</b> in /srv/sich.");
});

test("rendering never throws", () => {
  const hostile = {
    get code() {
      throw new Error("getter");
    },
    message: "m",
  };
  const broken = {
    currentLanguage() {
      throw new Error("no language");
    },
    errorText() {
      throw new Error("no table");
    },
  };
  for (const v of [hostile, Object.create(null), Symbol("s"), 10n, () => 1, bare, "INTERNAL: x"]) {
    assert.equal(typeof renderError(v, catalogue("de")), "string");
    assert.equal(typeof renderError(v, broken), "string");
    assert.equal(typeof errorMessage(v), "string");
  }
  assert.equal(renderError(bare, broken), "disk <i>full</i>");
});

test("toErrorObject normalises each shape", () => {
  const err = new RangeError("too far");
  const rows = [
    [bare, bare],
    ["READ_ONLY: mirror", { code: "READ_ONLY", message: "mirror" }],
    ["plain words", { code: "", message: "plain words" }],
    ['{"code":"INTERNAL","message":"m","key":"INTERNAL"}', { code: "INTERNAL", message: "m", key: "INTERNAL" }],
    ['{"code":5,"message":"m"}', { code: "", message: '{"code":5,"message":"m"}' }],
    [err, { code: "", message: "too far" }],
    [[1, "a"], { code: "", message: '[1,"a"]' }],
    [true, { code: "", message: "true" }],
  ];
  for (const [value, want] of rows) assert.deepEqual(toErrorObject(value), want, String(value));
  // The normal case passes the very object on.
  assert.equal(toErrorObject(bare), bare);
});
