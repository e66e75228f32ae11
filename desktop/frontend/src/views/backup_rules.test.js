import { test } from "node:test";
import assert from "node:assert/strict";
import { errorMessage } from "../core/errors.js";
import { installErrorTable, setLanguage } from "../texts/texts.js";
import {
  SETTINGS_OUT_OF_RANGE,
  asksForTarget,
  buttonStates,
  chainText,
  compactText,
  journalText,
  kindText,
  lastErrorLine,
  newestFirst,
  nextLine,
  nextRunText,
  nowText,
  readCount,
  restoreTexts,
  settingsArgs,
  verifyToast,
} from "./backup_rules.js";

setLanguage("en");
const stamp = (ms) => new Intl.DateTimeFormat("en-US", { dateStyle: "short", timeStyle: "medium" }).format(new Date(ms));
const AT = Date.UTC(2024, 1, 29, 13, 5, 7);

test("the next-run text: manual before everything, then no target, then due or the time", () => {
  const table = [
    [{ dir: "", days: 0, next_ms: null }, "manual only"],
    [{ dir: "/b", days: 0, next_ms: null }, "manual only"],
    [{ dir: "/b", days: 0, next_ms: AT }, "manual only"],
    [{ dir: "", days: 7, next_ms: 0 }, "no target set"],
    [{ dir: "   ", days: 7, next_ms: AT }, "no target set"],
    [{ days: 7 }, "no target set"],
    [{ dir: "/b", days: 7, next_ms: 0 }, "due"],
    [{ dir: "/b", days: 7, next_ms: null }, "due"],
    [{ dir: "/b", days: 7 }, "due"],
    [{ dir: "/b", days: 1, next_ms: AT }, stamp(AT)],
  ];
  for (const [status, want] of table) assert.equal(nextRunText(status), want, JSON.stringify(status));
});

test("the next line joins the run text with changed or unchanged", () => {
  assert.equal(nextLine({ dir: "/b", days: 7, next_ms: 0, changed: true }), "Next backup: due · changed since the last backup");
  assert.equal(nextLine({ dir: "/b", days: 0, changed: false }), "Next backup: manual only · unchanged since the last backup");
  // Only a true `changed` says changed.
  assert.equal(nextLine({ dir: "", days: 3 }), "Next backup: no target set · unchanged since the last backup");
});

test("the last error: its time (0 when missing) and its text as given", () => {
  assert.equal(lastErrorLine({ last_error: "<b>disk</b> full", last_error_ms: AT }), `Last error (${stamp(AT)}): <b>disk</b> full`);
  assert.equal(lastErrorLine({ last_error: "x" }), `Last error (${stamp(0)}): x`);
});

test("buttons: without a target none, verify only with items", () => {
  const table = [
    [{ dir: "", items: [] }, { now: false, verify: false, compact: false }],
    [{ dir: " ", items: [{}] }, { now: false, verify: false, compact: false }],
    [{ dir: "/b", items: [] }, { now: true, verify: false, compact: true }],
    [{ dir: "/b" }, { now: true, verify: false, compact: true }],
    [{ dir: "/b", items: [{ kind: "voll" }] }, { now: true, verify: true, compact: true }],
    [{}, { now: false, verify: false, compact: false }],
  ];
  for (const [status, want] of table) assert.deepEqual(buttonStates(status), want, JSON.stringify(status));
});

test("kinds, chain and journal cells per kind", () => {
  const table = [
    [{ kind: "voll", chain: 2, no: 1, from: 0, to: 1234 }, "Full", "K2 · 1", "1,234"],
    [{ kind: "teil", chain: 2, no: 3, from: 1234, to: 20001 }, "Part", "K2 · 3", "1,234–20,001"],
    [{ kind: "kompakt", chain: 0, no: 1, from: 0, to: 77 }, "Compaction", "–", "77"],
    [{ kind: "other", chain: 1, no: 1, from: 5, to: 9 }, "Compaction", "K1 · 1", "9"],
  ];
  for (const [item, kind, chain, journal] of table) {
    assert.deepEqual([kindText(item.kind), chainText(item), journalText(item)], [kind, chain, journal], item.kind);
  }
});

test("the list shows the newest first; equal times keep the later entry on top", () => {
  const book = [
    { folder: "a", ts_ms: 100 },
    { folder: "b", ts_ms: 300 },
    { folder: "c", ts_ms: 200 },
    { folder: "d", ts_ms: 300 },
  ];
  assert.deepEqual(newestFirst(book).map((i) => i.folder), ["d", "b", "c", "a"]);
  assert.deepEqual(book.map((i) => i.folder), ["a", "b", "c", "d"], "the input stays as it was");
  assert.deepEqual(newestFirst(null), []);
});

test("a new target asks only when it replaces a loaded one with another non-empty folder", () => {
  const loaded = { dir: "/backups/a" };
  const table = [
    [loaded, "/backups/b", true],
    [loaded, "  /backups/b  ", true],
    [loaded, "/backups/a", false],
    [loaded, " /backups/a ", false],
    [loaded, "", false],
    [loaded, "   ", false],
    [{ dir: "" }, "/backups/a", true],
    [{}, "/backups/a", true],
    [null, "/backups/a", false],
  ];
  for (const [status, typed, asks] of table) assert.equal(asksForTarget(status, typed), asks, `${JSON.stringify(status)} → ${typed}`);
});

test("number fields read as whole numbers ≥ 0; anything else does not read", () => {
  const table = [
    ["0", false, 0],
    [" 7 ", false, 7],
    ["3650", false, 3650],
    ["007", false, 7],
    ["", false, null],
    ["  ", false, null],
    ["1.5", false, null],
    ["-1", false, null],
    ["1e3", false, null],
    ["abc", false, null],
    ["12", true, null],
    ["99999999999999999999", false, null],
  ];
  for (const [text, bad, want] of table) assert.equal(readCount(text, bad), want, `${text} ${bad}`);
});

test("the settings' arguments: the trimmed target and four numbers, or nothing when one does not read", () => {
  const f = (text) => ({ text, badInput: false });
  assert.deepEqual(settingsArgs("  /b ", { days: f("0"), parts: f("20"), chains: f("3"), compactKeep: f("2") }), {
    dir: "/b",
    days: 0,
    parts: 20,
    chains: 3,
    compact_keep: 2,
  });
  // Ranges are the store's to check: 0 parts is sent and refused there.
  assert.deepEqual(settingsArgs("", { days: f("7"), parts: f("0"), chains: f("1"), compactKeep: f("0") }), {
    dir: "",
    days: 7,
    parts: 0,
    chains: 1,
    compact_keep: 0,
  });
  for (const broken of ["days", "parts", "chains", "compactKeep"]) {
    const fields = { days: f("1"), parts: f("1"), chains: f("1"), compactKeep: f("1"), [broken]: f("") };
    assert.equal(settingsArgs("/b", fields), null, broken);
    fields[broken] = { text: "", badInput: true };
    assert.equal(settingsArgs("/b", fields), null, broken);
  }
});

test("an entry that does not read fails in the store's words for settings out of range", () => {
  installErrorTable([["INVALID.backup_settings", "Backup settings out of range (days 0–3650)"]]);
  assert.equal(errorMessage(SETTINGS_OUT_OF_RANGE), "Backup settings out of range (days 0–3650)");
});

test("the results' texts: back up now, verify, compact, restore", () => {
  assert.equal(nowText({ unchanged: true, item: null }), "Nothing changed since the last backup – no new backup.");
  // No item is no backup, whatever `unchanged` says.
  assert.equal(nowText({ unchanged: false, item: null }), "Nothing changed since the last backup – no new backup.");
  assert.equal(
    nowText({ unchanged: false, item: { kind: "teil", folder: "20240229_k1_teil_2", bytes: 5 * 1024 * 1024 } }),
    "Backed up (Part, 5 MiB): 20240229_k1_teil_2",
  );
  assert.deepEqual(verifyToast({ bad: [] }), { kind: "ok", text: "All backups are fine.", ms: 4500 });
  assert.deepEqual(verifyToast({ bad: ["f1", "f2"] }), { kind: "error", text: "Faulty backups: f1, f2", ms: 15000 });
  assert.equal(compactText({ bytes_before: 2048, bytes_after: 100 }), "Compacted: 2 KiB → 100 B");
  assert.deepEqual(restoreTexts("then", { renamed: ["a.orvdb.1", "a.orvdb-wal.1"] }), {
    status: "State of then restored.",
    toast: "State of then restored. The previous database is kept renamed next to it: a.orvdb.1, a.orvdb-wal.1",
  });
});
