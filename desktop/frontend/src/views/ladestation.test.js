import { test } from "node:test";
import assert from "node:assert/strict";
import { installFakeProgram } from "../shell/fakeprogram.testutil.js";
import { chooseTarget, isPackagePath, planTarget, previewLines, rulesOf, targetText, triggerText } from "./ladestation.js";

installFakeProgram();

test("a package is told by its extension in any case", () => {
  const table = [
    ["/a/b.ovlp", true],
    ["/a/B.OVLP", true],
    ["/a/b.Ovlp", true],
    ["/a/b.md", false],
    ["/a/b.ovlp.md", false],
    ["/a/ovlp", false],
    ["", false],
  ];
  for (const [path, pkg] of table) assert.equal(isPackagePath(path), pkg, path);
});

test("the rules: levels ascending without repeats, custom lines trimmed, empty ones left out", () => {
  assert.deepEqual(rulesOf([3, 1, 3], ["  ## User ", "", "   ", "@A"]), { headings: [1, 3], custom: ["## User", "@A"] });
  assert.deepEqual(rulesOf([], []), { headings: [], custom: [] });
});

test("the preview shows five lines; a final line break adds none", () => {
  const table = [
    ["", "", false],
    ["one", "one", false],
    ["1\n2\n3\n4\n5", "1\n2\n3\n4\n5", false],
    ["1\n2\n3\n4\n5\n", "1\n2\n3\n4\n5\n", false],
    ["1\n2\n3\n4\n5\n6", "1\n2\n3\n4\n5", true],
    ["1\n2\n3\n4\n5\n\n", "1\n2\n3\n4\n5", true],
    ["\n\n\n\n\n\n", "\n\n\n\n", true],
  ];
  for (const [text, head, more] of table) assert.deepEqual(previewLines(text), { head, more }, JSON.stringify(text));
});

test("the target choice: the previous free one, else new when it was new, else the first free; the number is the largest u plus one", () => {
  const rows = [
    { u: 1, free: false },
    { u: 2, free: true },
    { u: 5, free: true },
  ];
  const busy = [
    { u: 1, free: false },
    { u: 4, free: false },
  ];
  const table = [
    // targets, previous, package, value, number
    [rows, "", false, "2", 6],
    [rows, "5", false, "5", 6],
    [rows, "1", false, "2", 6],
    [rows, "new", false, "new", 6],
    [busy, "1", false, "new", 5],
    [[], "", false, "new", 1],
    [rows, "", true, "new", 6],
    [rows, "5", true, "5", 6],
    [busy, "4", true, "new", 5],
  ];
  for (const [targets, previous, pkg, value, number] of table) {
    assert.deepEqual(chooseTarget(targets, previous, pkg), { value, number }, JSON.stringify([targets, previous, pkg]));
  }
});

test("the texts of targets, triggers and package plans", () => {
  assert.equal(targetText(2, "Books", 4, "Draft"), "R2 Books · U4 Draft");
  assert.equal(targetText(2, "", 4, ""), "R2 · U4");
  assert.equal(triggerText("preamble"), "Text before the first boundary");
  assert.equal(triggerText("custom:## User"), "Rule “## User”");
  assert.equal(triggerText("h2"), "H2");
  assert.equal(planTarget({ unit: "realm", realm: 3, u: null, name: "B", create: true }), "new realm R3 “B”");
  assert.equal(planTarget({ unit: "ubahn", realm: 3, u: 2, name: "D", create: true }), "new u-line R3 · U2 “D”");
  assert.equal(planTarget({ unit: "ubahn", realm: 3, u: null, name: "D", create: false }), "empty u-line R3 · U0 “D”");
});
