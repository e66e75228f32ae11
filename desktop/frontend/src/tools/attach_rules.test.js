import { test } from "node:test";
import assert from "node:assert/strict";
import { formatBytes, formatDateTime } from "../core/format.js";
import { setLanguage } from "../texts/texts.js";
import {
  Follower,
  addOutcome,
  currentAnchor,
  filterRows,
  iconFor,
  itemMeta,
  markers,
  pathsOf,
  positionText,
  realmName,
  ubahnShort,
} from "./attach_rules.js";

setLanguage("en");

const A = "a".repeat(64);
const B = "b".repeat(64);
const C = "c".repeat(64);
const item = (id, name, sha256, anchor = null) => ({ id, name, sha256, anchor, size: 1, ts_ms: 1, user: "u", local: true });
// "id:mark" for every marked item, in id order.
const marked = (items) =>
  [...markers(items)]
    .sort((a, b) => a[0] - b[0])
    .map(([id, m]) => `${id}:${m}`)
    .join(" ");

test("older and duplicate markers over all items of a u-Bahn", () => {
  // [items, marks]
  const table = [
    [[], ""],
    [[item(1, "a.pdf", A)], ""],
    // A newer version with other content: the earlier one is older.
    [[item(1, "a.pdf", A), item(2, "a.pdf", B)], "1:older"],
    // Names differing only in letter case and a trailing blank are one name.
    [[item(1, "Plan.pdf", A), item(2, "plan.pdf ", B)], "1:older"],
    // The newest decides by id, not by list order.
    [[item(5, "a.pdf", B), item(3, "a.pdf", A)], "3:older"],
    // Same name, content and anchor twice: the later one is the duplicate.
    [[item(1, "a.pdf", A), item(2, "a.pdf", A)], "2:duplicate"],
    [[item(1, "a.pdf", A, 3), item(2, "A.PDF", A, 3), item(4, "a.pdf", A, 3)], "2:duplicate 4:duplicate"],
    // Another anchor is another attachment; no anchor and anchor 0 are one.
    [[item(1, "a.pdf", A, 3), item(2, "a.pdf", A, 4)], ""],
    [[item(1, "a.pdf", A, null), item(2, "a.pdf", A, 0)], "2:duplicate"],
    // Older ones are not duplicates of each other; the newest content's
    // copies are, once its first copy is counted.
    [[item(1, "a.pdf", A), item(2, "a.pdf", A), item(3, "a.pdf", B), item(4, "a.pdf", B)], "1:older 2:older 4:duplicate"],
    // Content that came back: A, B, A again → B is older, the A pair duplicates.
    [[item(1, "a.pdf", A), item(2, "a.pdf", B), item(3, "a.pdf", A)], "2:older 3:duplicate"],
    // Other names do not meet.
    [[item(1, "a.pdf", A), item(2, "b.pdf", C), item(3, "b.pdf", C)], "3:duplicate"],
  ];
  for (const [items, want] of table) assert.equal(marked(items), want, JSON.stringify(items.map((i) => [i.id, i.name, i.sha256[0], i.anchor])));
});

test("the current anchor starts at v 100000000", () => {
  const table = [
    [null, null],
    [{ realm: 1, u: 1, v: 2 }, null],
    [{ realm: 1, u: 1, v: 99999999 }, null],
    [{ realm: 1, u: 1, v: 100000000 }, 1],
    [{ realm: 1, u: 1, v: 199999999 }, 1],
    [{ realm: 1, u: 1, v: 300000004 }, 3],
  ];
  for (const [pos, k] of table) assert.equal(currentAnchor(pos), k, JSON.stringify(pos));
});

test("this anchor only keeps the rows bound to the current anchor", () => {
  const rows = [item(1, "a", A, 2), item(2, "b", A, null), item(3, "c", A, 0), item(4, "d", A, 5)];
  const ids = (r) => r.map((x) => x.id);
  assert.deepEqual(ids(filterRows(rows, true, 2)), [1]);
  assert.deepEqual(ids(filterRows(rows, true, 7)), []);
  // Unchecked, or no current anchor: everything.
  assert.deepEqual(ids(filterRows(rows, false, 2)), [1, 2, 3, 4]);
  assert.deepEqual(ids(filterRows(rows, true, null)), [1, 2, 3, 4]);
});

test("the list follows the workspace window focused last", () => {
  const f = new Follower();
  assert.equal(f.current(), null);
  f.notePos({ realm: 1, u: 2, v: 100000000, win: "ws-2" });
  assert.equal(f.current(), null, "main is followed at start");
  // No window named: the main window's.
  f.notePos({ realm: 1, u: 1, v: 2 });
  assert.deepEqual(f.current(), { realm: 1, u: 1, v: 2 });
  f.noteFocus({ label: "ws-2" });
  assert.deepEqual(f.current(), { realm: 1, u: 2, v: 100000000 });
  f.notePos({ realm: 1, u: 1, v: 300000000, win: "main" });
  assert.deepEqual(f.current(), { realm: 1, u: 2, v: 100000000 }, "the main window moves in the background");
  f.noteFocus({ label: "ws-3" });
  assert.equal(f.current(), null, "a window that has not announced a position");
  f.noteFocus({ label: "main" });
  assert.deepEqual(f.current(), { realm: 1, u: 1, v: 300000000 });
  // Announcements that are none change nothing.
  for (const bad of [null, "x", { realm: 0, u: 1, v: 1 }, { realm: 1, u: 1 }, { realm: 1, u: 1, v: -1 }, { realm: 1.5, u: 1, v: 1 }]) {
    assert.equal(f.notePos(bad), false, JSON.stringify(bad));
  }
  assert.equal(f.noteFocus({}), false);
  assert.deepEqual(f.current(), { realm: 1, u: 1, v: 300000000 });
});

test("the position line names the realm, the u-Bahn and the anchor", () => {
  const table = [
    [{ pos: null }, ""],
    [{ pos: { realm: 3, u: 4, v: 2 } }, "R3 · U4"],
    [{ pos: { realm: 3, u: 4, v: 2 }, realmName: "Books", short: "Draft" }, "Books · U4 – Draft"],
    [{ pos: { realm: 3, u: 4, v: 200000001 }, realmName: " ", short: "" }, "R3 · U4 · Anchor 2"],
  ];
  for (const [arg, want] of table) assert.equal(positionText(arg), want);
  const realms = [
    { realm: 3, name: "Local", shadowed: false, place: "local" },
    { realm: 3, name: "Server", shadowed: true, place: "server" },
  ];
  assert.equal(realmName(realms, 3), "Local");
  assert.equal(realmName(realms, 9), "");
  assert.equal(ubahnShort([{ u: 1, short: "A" }, { u: 4, short: "Draft" }], 4), "Draft");
  assert.equal(ubahnShort(null, 4), "");
});

test("icons by the last extension in any letter case", () => {
  const table = [
    ["a.PNG", "🖼"],
    ["scan.jpeg", "🖼"],
    ["x.svg", "🖼"],
    ["book.pdf", "📕"],
    ["letter.Docx", "📄"],
    ["t.numbers", "📊"],
    ["data.csv", "📊"],
    ["archive.tar.gz", "🗜"],
    ["a.7z", "🗜"],
    ["pdf", "📎"],
    ["notes.txt", "📎"],
    ["pdf.", "📎"],
    ["", "📎"],
  ];
  for (const [name, icon] of table) assert.equal(iconFor(name), icon, name);
});

test("the meta line of an item", () => {
  const ts = Date.UTC(2024, 4, 6, 7, 8, 9);
  const base = { id: 1, name: "a", size: 2048, ts_ms: ts, user: "anna", sha256: A };
  const when = formatDateTime(ts);
  assert.equal(itemMeta({ ...base, anchor: null, local: true }, formatBytes), `2 KiB · ${when} · anna · on this computer`);
  assert.equal(
    itemMeta({ ...base, anchor: 3, local: false }, formatBytes),
    `2 KiB · ${when} · anna · Anchor 3 · on the server – fetched when opened`,
  );
  assert.match(when, /\d:\d\d:\d\d/, "the time has seconds");
});

test("the messages of an attach run count both calls", () => {
  const ts = Date.UTC(2024, 0, 2, 3, 4, 5);
  const first = {
    added: 2,
    queued: 0,
    existing: [{ name: "same.pdf", ts_ms: ts }, { name: "wait.pdf", ts_ms: null }],
    errors: [{ name: "dir", error: { code: "IO_ERROR", key: "IO_ERROR", params: {}, message: "Is a directory" } }],
    ask: [{ name: "v.pdf", path: "/x/v.pdf" }],
  };
  const second = { added: 1, queued: 0, existing: [], errors: [], ask: [] };
  const { toasts, changed } = addOutcome([first, second]);
  assert.equal(changed, true);
  assert.deepEqual(toasts, [
    { text: "3 files attached", kind: "ok", ms: 4000 },
    { text: `Already attached: “same.pdf” (entry from ${formatDateTime(ts)})`, kind: "info", ms: 8000 },
    { text: "Already attached: “wait.pdf” is already waiting for the next sync", kind: "info", ms: 8000 },
    { text: "dir: Is a directory", kind: "error", ms: 10000 },
  ]);

  const offline = addOutcome([{ added: 0, queued: 1, existing: [], errors: [], ask: [] }]);
  assert.deepEqual(offline, {
    toasts: [{ text: "1 file attached locally – it goes to the server at the next sync", kind: "info", ms: 8000 }],
    changed: true,
  });
  // Nothing stored: no change to announce.
  assert.deepEqual(addOutcome([{ added: 0, queued: 0, existing: [{ name: "a", ts_ms: 0 }], errors: [] }]).changed, false);
  assert.deepEqual(addOutcome([]), { toasts: [], changed: false });
});

test("paths come as texts only", () => {
  assert.deepEqual(pathsOf(["/a", "", 3, null, "/b c"]), ["/a", "/b c"]);
  assert.deepEqual(pathsOf("/one"), ["/one"]);
  assert.deepEqual(pathsOf(null), []);
  assert.deepEqual(pathsOf({ 0: "/a" }), []);
});
