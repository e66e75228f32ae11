import { test } from "node:test";
import assert from "node:assert/strict";
import {
  canSave, clearedDraft, emptyDraft, entryTitle, exportPlan, loadedDraft, metaParts, movedEntry, normDraft, pinnedFrom,
  projectOptions, refsOf, revisionTargets, savedRows, withEntry, withProject, withoutEntry,
} from "./snapshot_rules.js";

const e = (v, lane = "NL", title = "") => ({ realm: 1, u: 2, v, lane, title });
const vs = (d) => d.entries.map((x) => x.v);

// English file name texts, as the catalogue has them.
const t = (key, p) => ({ "snap.file.default": "snapshot", "snap.file.index": `${p?.name}_addresses` })[key];

test("a stored draft is read back with defaults for what does not fit", () => {
  const table = [
    [undefined, emptyDraft()],
    [null, emptyDraft()],
    [[1, 2], emptyDraft()],
    [{}, { u: 1, name: "", anchor: null, entries: [] }],
    [{ u: 3, name: "Plan", anchor: 7, entries: [e(100000000)] }, { u: 3, name: "Plan", anchor: 7, entries: [e(100000000)] }],
    // Not whole numbers, a text anchor, an unknown lane, a missing title.
    [
      { u: 0, name: 5, anchor: "7", entries: [e(0), { ...e(100000000), lane: "nl" }, { realm: 1, u: 1, v: 100000001, lane: "NR" }, "x"] },
      { u: 1, name: "", anchor: null, entries: [{ realm: 1, u: 1, v: 100000001, lane: "NR", title: "" }] },
    ],
    [{ u: 2.5, anchor: -1 }, emptyDraft()],
  ];
  for (const [value, want] of table) assert.deepEqual(normDraft(value), want, JSON.stringify(value));
  assert.equal(normDraft({ name: "x".repeat(300) }).name.length, 200);
});

test("entries are appended, moved, removed; the ends and bad indexes change nothing", () => {
  let d = emptyDraft(4);
  for (const v of [1e8, 2e8, 3e8]) d = withEntry(d, e(v));
  assert.deepEqual(vs(d), [1e8, 2e8, 3e8]);
  assert.equal(withEntry(d, { realm: 1 }), d);
  assert.deepEqual(vs(movedEntry(d, 0, 1)), [2e8, 1e8, 3e8]);
  assert.deepEqual(vs(movedEntry(d, 2, -1)), [1e8, 3e8, 2e8]);
  assert.equal(movedEntry(d, 0, -1), null);
  assert.equal(movedEntry(d, 2, 1), null);
  assert.equal(movedEntry(d, 5, -1), null);
  assert.deepEqual(vs(withoutEntry(d, 1)), [1e8, 3e8]);
  assert.equal(withoutEntry(d, 3), d);
  // The edits leave the draft they were given as it was.
  assert.deepEqual(vs(d), [1e8, 2e8, 3e8]);
  assert.deepEqual(refsOf(d)[0], { realm: 1, u: 2, v: 1e8, lane: "NL" });

  const named = { ...d, name: "Plan", anchor: 9 };
  assert.deepEqual(clearedDraft(named), { u: 4, name: "", anchor: null, entries: [] });
  assert.deepEqual(withProject(named, 5), { ...named, u: 5, anchor: null });
});

test("a loaded revision becomes the draft with the snapshot's anchor", () => {
  const got = ["Plan", [e(1e8, "NL", "# One"), e(2e8, "NR", "")]];
  assert.deepEqual(loadedDraft(3, 8, got), { u: 3, name: "Plan", anchor: 8, entries: got[1] });
  assert.deepEqual(loadedDraft(3, 8, null), { u: 3, name: "", anchor: 8, entries: [] });
});

test("saving is offered except offline and in mirrors; no session counts as an empty mode", () => {
  const table = [["single", true], ["client", true], ["server", true], ["", true], [null, true], ["offline", false], ["mirror", false]];
  for (const [mode, want] of table) assert.equal(canSave(mode), want, String(mode));
});

test("project options: named, unnamed, the draft's own when unlisted, the first project when there is none", () => {
  const projects = [{ u: 2, short: "Book", long: "The book" }, { u: 1, short: "", long: "" }];
  assert.deepEqual(projectOptions(projects, 2, "first project"), [
    { u: 1, text: "U1", title: null },
    { u: 2, text: "U2 – Book", title: "The book" },
  ]);
  assert.deepEqual(projectOptions(projects, 5, "first project").map((o) => o.text), ["U1", "U2 – Book", "U5"]);
  assert.deepEqual(projectOptions([], 1, "first project"), [{ u: 1, text: "U1 – first project", title: null }]);
});

test("titles and meta lines follow the show switches and fall back to numbers", () => {
  const names = { realm: (r) => (r === 1 ? "Book" : ""), short: (r, u) => (u === 2 ? "Side" : "") };
  const fmt = (v) => v.toLocaleString("en");
  const known = e(100000001, "NR", "# One");
  const unknown = { realm: 9, u: 3, v: 100000000, lane: "NL", title: " " };
  assert.equal(entryTitle(known), "# One");
  assert.equal(entryTitle(unknown), "R9 U3");
  const table = [
    [known, true, true, ["Book · Side", "R1 · u2 · v100,000,001 · NR"]],
    [unknown, true, false, ["R9 · U3"]],
    [known, false, true, ["R1 · u2 · v100,000,001 · NR"]],
    [known, false, false, []],
  ];
  for (const [entry, showNames, showAddr, want] of table) {
    assert.deepEqual(metaParts(entry, names, { showNames, showAddr }, fmt), want, `${showNames}/${showAddr}`);
  }
});

test("saved revisions as rows numbered per snapshot; names that differ in case or a blank stay apart", () => {
  const snapshots = [
    { anchor: 1, name: "Plan", revisions: [{ v: 100000000, entries: 3, parts: 1 }, { v: 100000001, entries: 4, parts: 2 }] },
    { anchor: 2, name: "plan ", revisions: [{ v: 200000000, entries: 1, parts: 1 }] },
    { anchor: 3, name: "Empty", revisions: [] },
  ];
  assert.deepEqual(savedRows(snapshots), [
    { name: "Plan", anchor: 1, v: 100000000, n: 1, entries: 3, parts: 1 },
    { name: "Plan", anchor: 1, v: 100000001, n: 2, entries: 4, parts: 2 },
    { name: "plan ", anchor: 2, v: 200000000, n: 1, entries: 1, parts: 1 },
  ]);
  assert.deepEqual(revisionTargets(snapshots), [
    { anchor: 1, name: "Plan" },
    { anchor: 2, name: "plan " },
    { anchor: 3, name: "Empty" },
  ]);
  assert.deepEqual(savedRows(null), []);
});

test("export plans: texts as Markdown, the address directory in each format, names made safe", () => {
  const index = (format) => ({ content: "index", format, title: true, chars: false, hash: true });
  const table = [
    [{ content: "text", format: "csv" }, "Plan", "Plan.md", "Markdown", "md", null],
    [{ content: "text" }, "", "snapshot.md", "Markdown", "md", null],
    [index("md"), "Plan", "Plan_addresses.md", "Markdown", "md", { format: "md", title: true, chars: false, hash: true }],
    [index("csv"), "Plan", "Plan_addresses.csv", "CSV", "csv", { format: "csv", title: true, chars: false, hash: true }],
    [index("json"), "", "snapshot_addresses.json", "JSON", "json", { format: "json", title: true, chars: false, hash: true }],
    // A stored name never names a folder for the dialog.
    [{ content: "text" }, "/etc/passwd", "_etc_passwd.md", "Markdown", "md", null],
    [index("csv"), "a\\b:c", "a_b_c_addresses.csv", "CSV", "csv", { format: "csv", title: true, chars: false, hash: true }],
    // Options without the column flags take the defaults.
    [{ content: "index", format: "csv" }, "P", "P_addresses.csv", "CSV", "csv", { format: "csv", title: true, chars: false, hash: false }],
  ];
  for (const [options, name, fileName, filterName, ext, idx] of table) {
    assert.deepEqual(
      exportPlan(options, name, t),
      { fileName, filter: { name: filterName, extensions: [ext] }, index: idx },
      `${JSON.stringify(options)} ${name}`,
    );
  }
});

test("the window is pinned unless switched off", () => {
  for (const [stored, want] of [[null, true], ["1", true], ["0", false], ["", true]]) assert.equal(pinnedFrom(stored), want);
});
