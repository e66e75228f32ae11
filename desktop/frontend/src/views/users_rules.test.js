import { test } from "node:test";
import assert from "node:assert/strict";
import {
  accessClass,
  applyLine,
  columnBoxes,
  grantChanges,
  grantLines,
  hasSeesAll,
  kindHint,
  passesFilter,
  wholeNumber,
} from "./users_rules.js";

const server = (realm, name = "S" + realm, more = {}) => ({ realm, name, place: "server", system: false, ...more });
const shape = (lines) => lines.map((l) => `${l.realm}${l.known ? "" : "?"}:${l.read ? "r" : "-"}${l.write ? "w" : "-"}`).join(" ");

test("the access class and the sees-all box by kind, role and restriction", () => {
  // [kind, role, restricted, class, sees-all box]
  const table = [
    // A human administrator too: no box to switch off, grants mean nothing.
    ["human", "admin", false, "admin", false],
    ["human", "admin", true, "admin", false],
    ["human", "user", false, "human", true],
    ["human", "user", true, "grants", true],
    ["ai", "user", false, "grants", false],
    ["ai", "user", true, "grants", false],
    ["ai", "admin", false, "admin", false],
    ["automation", "user", false, "grants", false],
    ["automation", "admin", true, "admin", false],
  ];
  for (const [kind, role, restricted, cls, box] of table) {
    const row = { kind, role, restricted };
    assert.equal(accessClass(row), cls, JSON.stringify(row));
    assert.equal(hasSeesAll(row), box, JSON.stringify(row));
  }
});

test("session limits and quotas become whole numbers of at least 0", () => {
  const table = [
    ["2.6", 3],
    ["2.4", 2],
    ["0.5", 1],
    ["7", 7],
    [" 12 ", 12],
    ["-4", 0],
    ["-0.4", 0],
    ["abc", 0],
    ["", 0],
    ["1e400", 0],
    ["NaN", 0],
    [null, 0],
    [5, 5],
  ];
  for (const [typed, n] of table) assert.equal(wholeNumber(typed), n, JSON.stringify(typed));
  assert.ok(Object.is(wholeNumber("-0.2"), 0), "no negative zero goes out");
});

test("grant lines: listed server realms in number order, grants normalised, unlisted grants without a name", () => {
  const realms = [
    server(3, "Three"),
    server(1, "One"),
    server(3, "Again"),
    server(2, "Local", { place: "local" }),
    server(44451, "Sys", { system: true }),
    server(5, "Five"),
  ];
  const grants = [
    { realm: 1, read: false, write: true },
    { realm: 5, read: true, write: false },
    { realm: 9, read: true, write: true },
    { realm: 7, read: false, write: false },
    { realm: 2, read: true, write: false },
  ];
  const lines = grantLines(realms, grants);
  assert.equal(shape(lines), "1:rw 2?:r- 3:-- 5:r- 9?:rw");
  assert.deepEqual(lines[2], { realm: 3, name: "Three", known: true, read: false, write: false });
  assert.deepEqual(lines[4], { realm: 9, name: "", known: false, read: true, write: true });
  assert.deepEqual(grantLines(null, null), []);
  assert.equal(shape(grantLines([], [{ realm: 4, read: true, write: false }])), "4?:r-");
});

test("a check mark: write takes read along, losing read loses write", () => {
  // [start, box, value, result]
  const table = [
    ["--", "write", true, "rw"],
    ["r-", "write", true, "rw"],
    ["rw", "write", false, "r-"],
    ["--", "write", false, "--"],
    ["--", "read", true, "r-"],
    ["rw", "read", true, "rw"],
    ["rw", "read", false, "--"],
    ["r-", "read", false, "--"],
  ];
  for (const [start, which, on, want] of table) {
    const line = { realm: 1, read: start[0] === "r", write: start[1] === "w" };
    const got = applyLine(line, which, on);
    assert.equal(got, line, "the line changes in place");
    assert.equal((line.read ? "r" : "-") + (line.write ? "w" : "-"), want, `${start} ${which}=${on}`);
  }
});

test("the column boxes need lines, and every line with the flag", () => {
  const lines = (s) => s.split(" ").filter(Boolean).map((f, i) => ({ realm: i + 1, read: f[0] === "r", write: f[1] === "w" }));
  const table = [
    ["", false, false],
    ["r-", true, false],
    ["rw rw", true, true],
    ["rw r-", true, false],
    ["rw --", false, false],
  ];
  for (const [s, read, write] of table) assert.deepEqual(columnBoxes(lines(s)), { read, write }, JSON.stringify(s));
});

test("a save changes only the realms that differ from the grants as loaded, by realm number", () => {
  const before = [
    { realm: 1, read: true, write: false },
    { realm: 2, read: false, write: true },
    { realm: 9, read: true, write: true },
  ];
  const realms = [server(4), server(2), server(1), server(3)];
  const lines = grantLines(realms, before);
  assert.deepEqual(grantChanges(lines, before), [], "nothing touched, nothing to send");

  const at = (realm) => lines.find((l) => l.realm === realm);
  applyLine(at(4), "write", true); // new grant, read comes along
  applyLine(at(1), "read", false); // withdrawn
  applyLine(at(9), "read", false); // unlisted, withdrawn
  applyLine(at(3), "read", true);
  applyLine(at(3), "read", false); // back where it was
  applyLine(at(2), "write", false);
  applyLine(at(2), "write", true); // back where it was
  assert.deepEqual(grantChanges(lines, before), [
    { realm: 1, read: false, write: false },
    { realm: 4, read: true, write: true },
    { realm: 9, read: false, write: false },
  ]);
  // A line with write alone still sends read with it.
  assert.deepEqual(grantChanges([{ realm: 6, read: false, write: true }], []), [{ realm: 6, read: true, write: true }]);
});

test("the kind hint: shown for AI and automation, the warning unless the switch is known to be on", () => {
  // [kind, headless, hint, warn, state]
  const table = [
    ["human", true, false, false, "on"],
    ["human", false, false, false, "off"],
    ["human", null, false, false, "unknown"],
    ["ai", true, true, false, "on"],
    ["ai", false, true, true, "off"],
    ["ai", null, true, true, "unknown"],
    ["automation", false, true, true, "off"],
    ["automation", null, true, true, "unknown"],
  ];
  for (const [kind, headless, hint, warn, state] of table) {
    assert.deepEqual(kindHint(kind, headless), { hint, warn, state }, `${kind} ${headless}`);
  }
});

test("the realm filter: trimmed, without case, empty passes all", () => {
  const cell = "R12 “Grüne Wiese”";
  for (const [filter, pass] of [
    ["", true],
    ["   ", true],
    ["r12", true],
    [" GRÜNE ", true],
    ["wiese”", true],
    ["R13", false],
    ["<b>", false],
  ]) {
    assert.equal(passesFilter(cell, filter), pass, JSON.stringify(filter));
  }
});
