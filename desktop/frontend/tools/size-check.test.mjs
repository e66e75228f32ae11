import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { bundleBytes, checkSize, withEntry } from "./size-check.mjs";

const record = (...entries) => ({ entries: entries.map(([bytes, note]) => ({ bytes, note })) });

test("growth up to 10 % passes, more fails until a noted entry is added", () => {
  const cases = [
    [record([1000, "first"]), 1000, true],
    [record([1000, "first"]), 1100, true],
    [record([1000, "first"]), 1101, false],
    [record([1000, "first"]), 10, true], // shrinking never fails
    [record([1000, "first"], [2000, "editor added"]), 2150, true], // the last entry counts
    [record([1000, "first"], [2000, "editor added"]), 2201, false],
  ];
  for (const [r, bytes, ok] of cases) assert.equal(checkSize(r, bytes).ok, ok, `${bytes} against ${JSON.stringify(r)}`);
  const grown = checkSize(record([1000, "first"]), 1200);
  assert.match(grown.text, /\+20\.0 %/);
  assert.match(grown.text, /--note/);
});

test("a record without a size or whose last size has no note fails", () => {
  for (const r of [null, {}, { entries: [] }, record([0, "x"]), record([1000, ""]), record([1000, "  "]), record([1000, undefined])]) {
    assert.equal(checkSize(r, 500).ok, false, JSON.stringify(r));
  }
});

test("recording appends an entry and needs a note", () => {
  const r = withEntry(record([1000, "first"]), 1500, " fonts added ");
  assert.deepEqual(r.entries.at(-1), { bytes: 1500, note: "fonts added" });
  assert.equal(checkSize(r, 1500).ok, true);
  assert.deepEqual(withEntry(null, 7, "start").entries, [{ bytes: 7, note: "start" }]);
  assert.throws(() => withEntry(r, 2000, ""));
  assert.throws(() => withEntry(r, 2000));
});

test("the bundle's bytes are those of every file beneath the folder", () => {
  const dir = mkdtempSync(join(tmpdir(), "size-check-"));
  try {
    mkdirSync(join(dir, "assets/deep"), { recursive: true });
    writeFileSync(join(dir, "index.html"), "x".repeat(10));
    writeFileSync(join(dir, "assets/a.js"), "y".repeat(100));
    writeFileSync(join(dir, "assets/deep/b.css"), "");
    assert.equal(bundleBytes(dir), 110);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
