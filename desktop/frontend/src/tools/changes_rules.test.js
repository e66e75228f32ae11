import { test } from "node:test";
import assert from "node:assert/strict";
import { setLanguage } from "../texts/texts.js";
import {
  buildQuery,
  cellText,
  countLine,
  cutText,
  groupLabel,
  groupRows,
  noteLine,
  openHit,
  placeParts,
  position,
  rangeBad,
  rowTitle,
  seenAfter,
  seenMark,
  sessionKey,
  stepIndex,
  timeText,
  whoText,
  windowRows,
} from "./changes_rules.js";

setLanguage("en");

const at = (y, m, d, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime();
const cell = (realm, u, anchor, seq, more = {}) => ({
  target: "cell", kind: "changed", realm, u, v: anchor * 100000000, lane: "NL", anchor,
  title: "", users: ["ann"], count: 1, last_ms: 0, last_seq: seq, ...more,
});

test("the session key and the seen mark: only a mark the journal has reached counts", () => {
  assert.equal(sessionKey({ local_dir: null, target: "/data/store", user: "ann" }), "/data/store|ann");
  assert.equal(sessionKey({ local_dir: "/conn/a", target: "srv:49494", user: "bob" }), "/conn/a|bob");
  assert.equal(sessionKey({ local_dir: " ", target: "srv:49494", user: "bob" }), "srv:49494|bob");
  assert.equal(sessionKey(null), "");

  const stored = { "k|ann": 40, "odd|ann": "40", "neg|ann": -1 };
  const table = [
    ["k|ann", 50, 40],
    ["k|ann", 40, 40],
    ["k|ann", 39, null], // a restored store: the mark lies ahead of the journal
    ["odd|ann", 50, null],
    ["neg|ann", 50, null],
    ["none|ann", 50, null],
    ["", 50, null],
  ];
  for (const [key, head, want] of table) assert.equal(seenMark(stored, key, head), want, `${key} at head ${head}`);
  assert.equal(seenMark({ constructor: 3 }, "toString", 9), null);
});

test("the query of each period, the realm and the author boxes", () => {
  const wed = at(2025, 3, 12, 15, 30); // a Wednesday
  const base = { period: "seen", seen: null, realm: 0, noSelf: false, onlySelf: false, from: "", to: "" };
  const table = [
    [{ seen: 17 }, wed, { since: 17 }],
    [{ seen: 0 }, wed, { since: 0 }],
    [{}, wed, { from_ms: at(2025, 3, 12, 0) }],
    [{ period: "today", seen: 17 }, wed, { from_ms: at(2025, 3, 12, 0) }],
    [{ period: "week" }, wed, { from_ms: at(2025, 3, 10, 0) }],
    [{ period: "week" }, at(2025, 3, 16, 23, 59), { from_ms: at(2025, 3, 10, 0) }], // Sunday
    [{ period: "week" }, at(2025, 3, 10, 0, 0), { from_ms: at(2025, 3, 10, 0) }], // Monday
    [{ period: "month" }, wed, { from_ms: at(2025, 3, 1, 0) }],
    [{ period: "range", from: "2025-02-01", to: "2025-02-03" }, wed,
      { from_ms: at(2025, 2, 1, 0), to_ms: new Date(2025, 1, 3, 23, 59, 59, 999).getTime() }],
    [{ period: "range", from: "", to: "2025-02-03" }, wed, { to_ms: new Date(2025, 1, 3, 23, 59, 59, 999).getTime() }],
    [{ period: "range", from: "2025-02-30", to: "" }, wed, {}],
    [{ realm: 4, noSelf: true }, wed, { from_ms: at(2025, 3, 12, 0), realms: [4], exclude_self: true }],
    [{ onlySelf: true, seen: 3 }, wed, { since: 3, only_self: true }],
    [{ noSelf: true, onlySelf: true, seen: 3 }, wed, { since: 3, exclude_self: true }],
  ];
  for (const [over, now, want] of table) {
    assert.deepEqual(buildQuery({ ...base, ...over }, now), want, JSON.stringify(over));
  }
  // A one-day range is fine; a start after the end is refused.
  assert.equal(rangeBad(buildQuery({ ...base, period: "range", from: "2025-02-03", to: "2025-02-03" }, wed)), false);
  assert.equal(rangeBad(buildQuery({ ...base, period: "range", from: "2025-02-04", to: "2025-02-03" }, wed)), true);
  assert.equal(rangeBad(buildQuery({ ...base, period: "range", from: "2025-02-04", to: "" }, wed)), false);
});

test("how far a result counts as seen: the head, but only up to what a truncated result read", () => {
  const table = [
    [{ truncated: false, journal_head: 120, to_seq: 90 }, 120],
    [{ truncated: false, journal_head: 0, to_seq: 0 }, 0],
    // More than the window held: the entries after to_seq were never read.
    [{ truncated: true, journal_head: 50001, to_seq: 50000 }, 50000],
    // Truncated, but no row passed the filters: no position is known.
    [{ truncated: true, journal_head: 60000, to_seq: 0 }, null],
    [{ truncated: false }, null],
    [null, null],
  ];
  for (const [result, want] of table) assert.equal(seenAfter(result), want, JSON.stringify(result));
});

test("groups by realm and u-Bahn, newest first; rows keep the result's order; the kind filter and the snapshot realm", () => {
  const rows = windowRows({
    rows: [
      cell(1, 2, 5, 90, { kind: "new" }),
      { ...cell(3, 0, 0, 80), target: "realm", u: 0, v: 0 },
      cell(1, 1, 1, 70),
      cell(44451, 1, 1, 95),
      cell(1, 2, 6, 60, { kind: "deleted" }),
      { ...cell(1, 2, 0, 99), target: "ubahn", v: 0, anchor: 0 },
      { ...cell(3, 0, 0, 10), target: "realm", u: 7, v: 0 },
    ],
  });
  assert.equal(rows.length, 6, "no snapshot rows");
  const shape = (groups) => groups.map((g) => `${g.key}:${g.rows.map((r) => r.last_seq).join(",")}`);
  assert.deepEqual(shape(groupRows(rows)), ["1/2:90,60,99", "3/0:80,10", "1/1:70"]);
  assert.deepEqual(shape(groupRows(rows, "deleted")), ["1/2:60"]);
  assert.deepEqual(shape(groupRows(rows, "new")), ["1/2:90"]);
  assert.deepEqual(groupRows(rows, "changed").map((g) => g.key), ["1/2", "3/0", "1/1"]);
  assert.deepEqual(windowRows({}), []);
});

test("group labels, titles and place lines", () => {
  const realms = new Map([[1, "Book"]]);
  const ubahns = new Map([[1, new Map([[2, "Chapter"]])]]);
  assert.equal(groupLabel({ realm: 1, u: 0 }, realms, ubahns), "R1 · Book");
  assert.equal(groupLabel({ realm: 5, u: 0 }, realms, ubahns), "R5");
  assert.equal(groupLabel({ realm: 1, u: 2 }, realms, ubahns), "R1 u2 · Chapter");
  assert.equal(groupLabel({ realm: 1, u: 3 }, realms, ubahns), "R1 u3");

  const realmRow = { target: "realm", kind: "changed", realm: 1, u: 0, title: "" };
  const ubahnRow = { target: "ubahn", kind: "new", realm: 1, u: 4, title: "" };
  const table = [
    [realmRow, "Book", ["R1", "realm renamed"]],
    [{ ...realmRow, realm: 9, kind: "new" }, "R9", ["R9", "new realm"]],
    [{ ...realmRow, title: "Novel" }, "Novel", ["R1", "realm renamed"]],
    [ubahnRow, "U4 (no name)", ["R1", "u4", "U-line created"]],
    [{ ...ubahnRow, kind: "deleted", title: "Old" }, "Old", ["R1", "u4", "U-line deleted"]],
    [cell(1, 2, 3, 1), "(empty)", ["R1", "u2", "Anchor 3", { lane: "NL" }, "changed"]],
    [cell(1, 2, 3, 1, { v: 300000001, lane: "NR", kind: "deleted" }), "(deleted)", ["R1", "u2", "Anchor 3 V2", { lane: "NR" }, "deleted"]],
    [cell(1, 2, 3, 1, { title: "# Heading", kind: "new" }), "# Heading", ["R1", "u2", "Anchor 3", { lane: "NL" }, "new"]],
  ];
  for (const [row, title, place] of table) {
    assert.equal(rowTitle(row, realms), title, JSON.stringify(row));
    assert.deepEqual(placeParts(row), place, JSON.stringify(row));
  }
});

test("who, when, the count line and the note line", () => {
  assert.equal(whoText(cell(1, 1, 1, 1, { users: ["ann", "bob"], count: 3 })), "ann, bob · changed 3×");
  assert.equal(whoText(cell(1, 1, 1, 1, { users: ["ann"], count: 1 })), "ann");
  assert.equal(whoText(cell(1, 1, 1, 1, { users: [], count: 2 })), "changed 2×");

  const now = at(2025, 3, 12, 15, 30);
  assert.equal(timeText(at(2025, 3, 12, 9, 5), now, "de-DE"), "09:05");
  assert.equal(timeText(at(2025, 3, 11, 23, 59), now, "de-DE"), "11.03.25, 23:59");

  assert.equal(countLine(3, 3, { from_seq: 0 }), "3 changes");
  assert.equal(countLine(1, 1, { from_seq: 7, to_seq: 7 }), "1 change · Journal #7–7");
  assert.equal(countLine(50000, 1200, { from_seq: 1, to_seq: 50000 }), "1,200 of 50,000 changes · Journal #1–50,000");

  const all = "Offline from the mirror: anything from before a realm was subscribed is missing; “new” is only an approximation. " +
    "Very many changes: only the first 50,000 journal entries of the period are included. " +
    "No saved position yet – “today” applies.";
  assert.equal(noteLine({ offline: true, truncated: true }, "seen", null), all);
  assert.equal(noteLine({ offline: false, truncated: false }, "seen", 4), "");
  assert.equal(noteLine({ offline: false, truncated: false }, "today", null), "");
});

test("a cell's text: the draft before the stored text, blank as none, cut after 1500 characters", () => {
  assert.equal(cellText({ text: "stored", local: { text: "draft" } }), "draft");
  assert.equal(cellText({ text: "stored", local: null }), "stored");
  assert.equal(cellText({ text: "stored", local: { text: "" } }), null, "a local deletion");
  assert.equal(cellText({ text: " \n ", local: null }), null);
  assert.equal(cellText({ text: null, local: null }), null);

  const exact = "a".repeat(1500);
  assert.deepEqual(cutText(exact), { text: exact, length: null });
  assert.deepEqual(cutText(exact + "b"), { text: exact + " …", length: 1501 });
  // A character outside the basic plane counts once and is never split.
  const wide = "😀".repeat(1501);
  const cut = cutText(wide);
  assert.equal(cut.length, 1501);
  assert.equal(cut.text, "😀".repeat(1500) + " …");
});

test("opening a row, stepping and the position", () => {
  assert.deepEqual(openHit(cell(2, 3, 4, 1, { v: 400000002, lane: "NR" })), { realm: 2, u: 3, v: 400000002, lane: "NR", kind: "text", marks: [] });
  assert.deepEqual(openHit({ target: "ubahn", realm: 2, u: 3, v: 0 }), { realm: 2, u: 3, v: 100000000, lane: "NL", kind: "name", marks: [] });
  assert.deepEqual(openHit({ target: "realm", realm: 2, u: 0, v: 0 }), { realm: 2, u: 1, v: 100000000, lane: "NL", kind: "name", marks: [] });

  // [rows, from, dir, to]
  const steps = [[0, -1, 1, null], [3, -1, 1, 0], [3, -1, -1, 2], [3, 0, -1, null], [3, 2, 1, null], [3, 1, 1, 2], [3, 1, -1, 0]];
  for (const [n, i, dir, want] of steps) assert.equal(stepIndex(n, i, dir), want, `${n} rows, ${i} by ${dir}`);
  assert.deepEqual(position(0, -1), { text: "–", prev: false, next: false });
  assert.deepEqual(position(3, -1), { text: "–", prev: false, next: true });
  assert.deepEqual(position(3, 0), { text: "1/3", prev: false, next: true });
  assert.deepEqual(position(1200, 1199), { text: "1,200/1,200", prev: true, next: false });
});
