// The six translated tables against the English one and the core's error
// catalogue: the same keys, the same placeholders, no empty text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import EN from "./en.js";
import { UI_KEYS } from "./keys.js";
import { LANGUAGES, plural, setLanguage } from "./texts.js";

const here = dirname(fileURLToPath(import.meta.url));
const OTHERS = LANGUAGES.map((l) => l.code).filter((c) => c !== "en");
const placeholders = (text) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

// The English error sentences as the build made them from the core's
// catalogue (CTest names the file; by hand: ORV_ERRORS_EN=path).
const ERRORS_EN = process.env.ORV_ERRORS_EN;
const noCatalogue = !ERRORS_EN || !existsSync(ERRORS_EN) ? "ORV_ERRORS_EN does not name the generated catalogue" : false;

for (const code of OTHERS) {
  test(`the ${code} UI table has the key list's keys in order, each text with the English placeholders`, async () => {
    const table = (await import(`./${code}.js`)).default;
    assert.deepEqual(Object.keys(table), [...UI_KEYS]);
    for (const k of UI_KEYS) {
      assert.equal(typeof table[k], "string", k);
      assert.notEqual(table[k].trim(), "", `${code} ${k} is empty`);
      assert.deepEqual(placeholders(table[k]), placeholders(EN[k]), `${code} ${k}`);
    }
  });

  test(`the ${code} error table has the catalogue's rows in order, each with its placeholders`, { skip: noCatalogue }, () => {
    const en = JSON.parse(readFileSync(ERRORS_EN, "utf8"));
    const rows = JSON.parse(readFileSync(join(here, `errors-${code}.json`), "utf8"));
    assert.deepEqual(
      rows.map((r) => r[0]),
      en.map((r) => r[0]),
    );
    for (let i = 0; i < en.length; i++) {
      const [key, text] = en[i];
      assert.equal(typeof rows[i][1], "string", key);
      assert.notEqual(rows[i][1].trim(), "", `${code} ${key} is empty`);
      assert.deepEqual(placeholders(rows[i][1]), placeholders(text), `${code} ${key}`);
    }
  });
}

test("plural takes .other for every count in Japanese and Chinese, .one for 1 elsewhere", () => {
  const form = (code, n) => {
    setLanguage(code);
    return plural("status.conflicts", n).includes("conflicts") ? "other" : "one";
  };
  try {
    for (const code of ["ja", "zh"]) for (const n of [0, 1, 2, 21, 1000]) assert.equal(form(code, n), "other", `${code} ${n}`);
    for (const code of ["de", "en", "fr", "es", "pt"]) {
      assert.equal(form(code, 1), "one", code);
      assert.equal(form(code, 2), "other", code);
    }
  } finally {
    setLanguage("de");
  }
});
