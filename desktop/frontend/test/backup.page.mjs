// The backup view on the built bundle in Chromium against the real back end
// (the command bridge): a single store from no target to a chain of full
// and partial backups, the question before a new target, entries and
// targets the store refuses, verification, compaction and restore with the
// status bar's texts; a hosted server whose maintenance gate holds while
// the status bar says so; and a client session, refused while remote
// administration is off, with the server's path hint and no folder button.
import assert from "node:assert/strict";
import { appendFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { Harness, assetPath, recordToasts, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const tmp = mkdtempSync(join(tmpdir(), "orv-backup-"));
const DAY = 86400000;

const HINT = "A folder “Orvalin-Sicherung” is created there. A different target starts afresh with a full backup.";
const REMOTE_HINT = "Path on the server machine (the server writes the backup).";
const NEW_TARGET = "New target: the next backup is a full one and replaces existing backups of this database there.";
const UNCHANGED = "Nothing changed since the last backup – no new backup.";
const OUT_OF_RANGE = "Backup settings out of range (days 0–3650, parts 1–1000, chains 1–100, compaction backups 0–100)";
const COMPACT_RUNNING = "Compaction running (maintenance)…";
const RESTORE_RUNNING = "Restore running (maintenance)…";

// Commands the test answers, holds or watches: cmd → async (args) => value | Harness.PASS.
const fakes = new Map();
const handler = (cmd, args) => (fakes.has(cmd) ? fakes.get(cmd)(args) : Harness.PASS);

// Holds the backup operation `op` until the returned function is called,
// then passes it on.
function holdOp(op) {
  let release;
  const gate = new Promise((r) => (release = r));
  fakes.set("backup_call", async (args) => {
    if (args.op === op) await gate;
    return Harness.PASS;
  });
  return () => {
    fakes.delete("backup_call");
    release();
  };
}

let h;
let page;
// Bridges started by the running test; afterEach ends them.
let bridges = [];
before(async () => {
  h = await Harness.start({ dist, bridge: true, handler });
  await recordToasts(h.context, { objects: true });
  const accepted = { version: (await h.backend.call("eula_text")).version, at: 1700000000000 };
  h.settings = { language: "en", eulaAccepted: accepted };
  page = await h.open("main");
  await page.waitForSelector(".app .start");
  await page.evaluate(async (src) => {
    window.app = await import(src);
  }, assetPath(dist, /^app-\w+\.js$/));
});
after(async () => {
  if (h) await h.close();
  rmSync(tmp, { recursive: true, force: true });
});
afterEach(async () => {
  fakes.clear();
  await page.evaluate(() => app.currentSession() !== null && app.closeSession());
  await Promise.all(bridges.map((b) => b.close()));
  bridges = [];
  h.calls.length = 0;
  h.dialogs.length = 0;
  h.dialogsShown.length = 0;
  await page.evaluate(() => {
    app.setStatusText("");
    window.toasts.length = 0;
    for (const t of document.querySelectorAll(".toast")) t.remove();
  });
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const call = (cmd, args = {}) => h.backend.call(cmd, args);
const backup = (op, args = {}) => call("backup_call", { op, args });
const opCalls = (op) => h.calls.filter((c) => c.cmd === "backup_call" && c.args.op === op);
let folders = 0;
const folder = (name) => join(tmp, `${name}-${++folders}`);
function targetFolder(name = "target") {
  const dir = folder(name);
  mkdirSync(dir);
  return dir;
}

async function fill(realm, n, size = 200) {
  for (let i = 0; i < n; i++) await call("anchor_new", { realm, u: 1, text: `Entry ${i} ` + "x".repeat(size) });
}

// Enters the session the bridge holds and shows the backup view from the
// sidebar, once its status has loaded.
async function enter(info) {
  await page.evaluate((s) => app.setSession(s), info);
  await page.waitForSelector(".view-workspace:not([hidden])");
  await reshow();
}

// Shows the view afresh: every activation loads the status again.
async function reshow() {
  await page.evaluate(() => app.showView("workspace"));
  await page.click('.nav-item[data-view="backup"]');
  await page.waitForSelector(".view-backup:not([hidden]) .bk-page");
}

// What the view shows.
function view() {
  return page.evaluate(() => {
    const v = document.querySelector(".view-backup .bk-page");
    const q = (s) => v.querySelector(s);
    const text = (s) => q(s)?.textContent ?? null;
    const off = (s) => (q(s) ? q(s).disabled : null);
    return {
      next: text(".bk-next"),
      newTarget: text(".bk-new-target"),
      lastError: text(".bk-last-error"),
      dir: q(".bk-dir")?.value ?? null,
      numbers: [".bk-days", ".bk-parts", ".bk-chains", ".bk-ckeep"].map((s) => q(s)?.value ?? null),
      hint: text(".bk-dir-hint"),
      browse: q(".bk-browse") !== null,
      off: { now: off(".bk-now"), verify: off(".bk-verify"), compact: off(".bk-compact") },
      count: text(".bk-count"),
      root: text(".bk-root"),
      none: q(".bk-none") !== null,
      rows: [...v.querySelectorAll(".bk-row")].map((r) => [...r.cells].slice(0, 6).map((c) => c.textContent)),
      restore: [...v.querySelectorAll(".bk-row .bk-restore")].map((b) => [b.dataset.f, b.dataset.ts]),
    };
  });
}

// Polls the view until `ok` holds; the last reading is what fails.
async function viewWhen(ok, what) {
  let seen;
  try {
    await until(async () => ok((seen = await view())), what);
  } catch (e) {
    e.message += "; shown: " + JSON.stringify(seen);
    throw e;
  }
  return seen;
}

const statusText = () => page.evaluate(() => document.querySelector(".statusbar .status-text")?.textContent ?? "");
// A time as the page writes it.
const stamp = (ms) => page.evaluate((t) => new Intl.DateTimeFormat("en-US", { dateStyle: "short", timeStyle: "medium" }).format(new Date(t)), ms);
const bytes = (n) =>
  page.evaluate((v) => {
    const units = ["B", "KiB", "MiB", "GiB"];
    let u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    const f = new Intl.NumberFormat("en-US", { maximumFractionDigits: u > 0 && v < 10 ? 1 : 0 });
    return `${f.format(v)} ${units[u]}`;
  }, n);

// The row the page should show for a book item.
async function rowOf(item) {
  const kind = { voll: "Full", teil: "Part", kompakt: "Compaction" }[item.kind];
  const chain = item.kind === "kompakt" ? "–" : `K${item.chain} · ${item.no}`;
  const n = (x) => new Intl.NumberFormat("en-US").format(x);
  const journal = item.kind === "teil" ? `${n(item.from)}–${n(item.to)}` : n(item.to);
  return [await stamp(item.ts_ms), kind, chain, journal, await bytes(item.bytes), item.folder];
}

// The store's book, newest first.
async function book() {
  const { items } = await backup("backup_status");
  return [...items].sort((a, b) => b.ts_ms - a.ts_ms);
}

async function waitToast(kind, text, ms) {
  let seen = [];
  const match = (t) => t.kind === kind && (text instanceof RegExp ? text.test(t.text) : t.text === text);
  try {
    await until(async () => (seen = await page.evaluate(() => window.toasts)).some(match), `toast ${kind} “${text}”`);
  } catch (e) {
    e.message += "; shown: " + JSON.stringify(seen);
    throw e;
  }
  const found = seen.find(match);
  if (ms !== undefined) assert.equal(found.ms, ms, found.text);
  await page.evaluate(() => (window.toasts.length = 0));
  return found.text;
}

// Answers the next question and hands back its options once it was asked.
function answer(reply) {
  const shown = h.dialogsShown.length;
  h.dialogs.push(reply);
  return async () => {
    await until(() => h.dialogsShown.length > shown, "the question");
    return h.dialogsShown[shown].options;
  };
}

test("a single store: next-run texts, buttons without a target, the folder dialog, back up now with full, unchanged and partial results, verify", async () => {
  const info = await call("local_open", { dir: folder("store"), create: true });
  await enter(info);
  assert.equal(await page.textContent(".view-backup h1"), "Backup");
  assert.deepEqual(await view(), {
    next: "Next backup: no target set · changed since the last backup",
    newTarget: null,
    lastError: null,
    dir: "",
    numbers: ["7", "20", "3", "2"],
    hint: HINT,
    browse: true,
    off: { now: true, verify: true, compact: true },
    count: "(0)",
    root: null,
    none: true,
    rows: [],
    restore: [],
  });
  assert.equal(await page.getAttribute(".view-backup .bk-dir", "placeholder"), "empty = no backup");

  // The folder comes from the shell's folder dialog; a cancelled one
  // leaves the field alone.
  const target = targetFolder();
  h.dialogs.push(null);
  await page.click(".view-backup .bk-browse");
  await until(() => h.dialogsShown.length === 1, "the folder dialog");
  assert.equal(await page.inputValue(".view-backup .bk-dir"), "");
  h.dialogs.push(target);
  await page.click(".view-backup .bk-browse");
  await until(async () => (await page.inputValue(".view-backup .bk-dir")) === target, "the chosen folder");
  assert.deepEqual(
    h.dialogsShown.map((d) => [d.kind, d.options]),
    [
      ["open", { directory: true, multiple: false }],
      ["open", { directory: true, multiple: false }],
    ],
  );

  // Days 0 with a target: manual only. The first target is a new one.
  await page.fill(".view-backup .bk-days", "0");
  const asked = answer("ok");
  await page.click(".view-backup .bk-save");
  const question = await asked();
  assert.equal(
    question.text,
    `New target ${target}: backup starts afresh there – own backups of this database in that folder are replaced, the first backup is a full one. Continue?`,
  );
  assert.deepEqual([question.kind, question.buttons], ["warning", { ok: "Save", cancel: "Cancel" }]);
  await waitToast("ok", "Backup settings saved", 4500);
  let v = await viewWhen((s) => s.next.startsWith("Next backup: manual only"), "manual only");
  assert.equal(v.next, "Next backup: manual only · changed since the last backup");
  assert.equal(v.newTarget, NEW_TARGET);
  assert.equal(v.root, `Folder: ${target}/Orvalin-Sicherung`);
  assert.deepEqual([v.dir, v.numbers], [target, ["0", "20", "3", "2"]]);
  assert.deepEqual(v.off, { now: false, verify: true, compact: false }, "verify waits for a backup");
  assert.equal(v.none, true);
  assert.deepEqual(opCalls("backup_settings_set").map((c) => c.args.args), [{ dir: target, days: 0, parts: 20, chains: 3, compact_keep: 2 }]);

  // Keeping the target asks nothing; with days the next run is due.
  await page.fill(".view-backup .bk-days", "7");
  await page.click(".view-backup .bk-save");
  await waitToast("ok", "Backup settings saved");
  v = await viewWhen((s) => s.next.startsWith("Next backup: due"), "due");
  assert.equal(v.next, "Next backup: due · changed since the last backup");
  assert.equal(h.dialogsShown.filter((d) => d.kind === "message").length, 1);

  // The first backup: a full one, its row, the status bar's text.
  await page.click(".view-backup .bk-now");
  const [full] = await book();
  const fullText = `Backed up (Full, ${await bytes(full.bytes)}): ${full.folder}`;
  await waitToast("ok", fullText, 7000);
  assert.equal(await statusText(), fullText);
  v = await viewWhen((s) => s.rows.length === 1, "the first row");
  assert.deepEqual(v.rows, [await rowOf(full)]);
  assert.deepEqual(v.restore, [[full.folder, String(full.ts_ms)]]);
  assert.equal(v.next, `Next backup: ${await stamp(full.ts_ms + 7 * DAY)} · unchanged since the last backup`);
  assert.deepEqual([v.count, v.newTarget, v.none], ["(1)", null, false]);
  assert.deepEqual(v.off, { now: false, verify: false, compact: false });

  // Nothing changed: no new row.
  await page.click(".view-backup .bk-now");
  await waitToast("ok", UNCHANGED, 7000);
  assert.equal(await statusText(), UNCHANGED);
  assert.equal((await view()).rows.length, 1);

  // New content: a partial backup on top, its journal range from–to.
  await call("realm_create", { realm: 0, name: "Book", long: "" });
  await fill(1, 3);
  await reshow();
  await viewWhen((s) => / · changed since the last backup$/.test(s.next), "the change noted");
  await page.click(".view-backup .bk-now");
  await waitToast("ok", /^Backed up \(Part, /, 7000);
  v = await viewWhen((s) => s.rows.length === 2, "the partial row");
  let items = await book();
  assert.equal(items[0].kind, "teil");
  assert.deepEqual(v.rows, [await rowOf(items[0]), await rowOf(items[1])]);
  assert.equal(v.rows[0][2], "K1 · 2");

  // The settings alone count as a change for the run, though the status
  // reads unchanged (the journal did not move).
  await page.fill(".view-backup .bk-days", "3");
  await page.click(".view-backup .bk-save");
  await waitToast("ok", "Backup settings saved");
  v = await viewWhen((s) => s.numbers[0] === "3" && s.next.endsWith(" · unchanged since the last backup"), "days 3");
  await page.click(".view-backup .bk-now");
  const partText = await waitToast("ok", /^Backed up \(Part, /, 7000);
  v = await viewWhen((s) => s.rows.length === 3, "the settings' partial row");
  items = await book();
  assert.equal(partText, `Backed up (Part, ${await bytes(items[0].bytes)}): ${items[0].folder}`);
  assert.deepEqual(v.rows, await Promise.all(items.map(rowOf)));
  assert.equal(items[0].from, items[0].to, "the journal did not move");
  assert.equal(h.dialogsShown.filter((d) => d.kind === "message").length, 1);

  // Verify: fine, then with a damaged backup the faulty folder.
  await page.click(".view-backup .bk-verify");
  await waitToast("ok", "All backups are fine.");
  appendFileSync(join(target, "Orvalin-Sicherung", items[1].folder, "orvalin.orvdb"), "damage");
  await page.click(".view-backup .bk-verify");
  await waitToast("error", `Faulty backups: ${items[1].folder}`, 15000);
});

test("the target: another folder asks and a refusal keeps it; clearing asks nothing; entries that do not read and the store's refusals stay literal", async () => {
  const first = targetFolder("first");
  await call("local_open", { dir: folder("store"), create: true });
  await backup("backup_settings_set", { dir: first });
  await backup("backup_now");
  await enter(await call("session_info"));
  let v = await view();
  assert.deepEqual([v.dir, v.rows.length, v.newTarget], [first, 1, null]);

  // Declined: nothing is sent, the store keeps its target.
  const second = targetFolder("second");
  await page.fill(".view-backup .bk-dir", "  " + second + " ");
  let asked = answer("cancel");
  await page.click(".view-backup .bk-save");
  assert.match((await asked()).text, new RegExp(`^New target ${second}: `));
  await until(async () => !(await page.isDisabled(".view-backup .bk-save")), "the save button back");
  assert.equal(opCalls("backup_settings_set").length, 0);
  assert.equal((await backup("backup_status")).dir, first);

  // Accepted: the new target, trimmed, starts afresh.
  asked = answer("ok");
  await page.click(".view-backup .bk-save");
  await asked();
  await waitToast("ok", "Backup settings saved");
  v = await viewWhen((s) => s.dir === second, "the second target");
  assert.deepEqual([v.newTarget, v.rows, v.none, v.off.verify], [NEW_TARGET, [], true, true]);

  // Cleared: no question, no target, no buttons.
  const questions = h.dialogsShown.length;
  await page.fill(".view-backup .bk-dir", "   ");
  await page.click(".view-backup .bk-save");
  await waitToast("ok", "Backup settings saved");
  v = await viewWhen((s) => s.dir === "", "no target");
  assert.equal(h.dialogsShown.length, questions);
  assert.equal(v.next, "Next backup: no target set · changed since the last backup");
  assert.deepEqual([v.off, v.root, v.newTarget], [{ now: true, verify: true, compact: true }, null, null]);
  assert.deepEqual(opCalls("backup_settings_set").at(-1).args.args, { dir: "", days: 7, parts: 20, chains: 3, compact_keep: 2 });

  // Entries that do not read as whole numbers never leave the page: sent,
  // they would arrive as "unchanged" and the save would claim success.
  const sent = opCalls("backup_settings_set").length;
  for (const [field, typed] of [
    [".bk-days", ""],
    [".bk-days", "1.5"],
    [".bk-parts", "-2"],
    [".bk-chains", "1e"],
  ]) {
    await reshow();
    await page.focus(".view-backup " + field);
    await page.fill(".view-backup " + field, "");
    await page.keyboard.type(typed);
    await page.click(".view-backup .bk-save");
    await waitToast("error", OUT_OF_RANGE, 9000);
  }
  assert.equal(opCalls("backup_settings_set").length, sent);

  // Values out of range and a relative folder: the store's refusals.
  await reshow();
  await page.fill(".view-backup .bk-parts", "0");
  await page.click(".view-backup .bk-save");
  await waitToast("error", OUT_OF_RANGE, 9000);
  await page.fill(".view-backup .bk-parts", "20");
  await page.fill(".view-backup .bk-dir", "relative/<b>dir</b>");
  asked = answer("ok");
  await page.click(".view-backup .bk-save");
  await asked();
  await waitToast("error", "Backup target must be a full path, not relative/<b>dir</b>", 9000);
  assert.equal(opCalls("backup_settings_set").length, sent + 2);
  assert.equal((await backup("backup_status")).dir, "");

  // A target that cannot be written: the run's error as a toast and as the
  // last error, markup and all, as text.
  const blocked = join(targetFolder("<i>blocked"), "<b>x");
  mkdirSync(blocked);
  writeFileSync(join(blocked, "Orvalin-Sicherung"), "a file, not a folder");
  await backup("backup_settings_set", { dir: blocked });
  await reshow();
  await page.click(".view-backup .bk-now");
  const failed = await waitToast("error", new RegExp(`^Backup target ${blocked.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}/Orvalin-Sicherung cannot be written: `), 10000);
  const { last_error_ms } = await backup("backup_status");
  v = await viewWhen((s) => s.lastError !== null, "the last error");
  assert.equal(v.lastError, `Last error (${await stamp(last_error_ms)}): ${failed}`);
  assert.equal(await page.locator(".view-backup .bk-page b, .view-backup .bk-page i").count(), 0);
  assert.equal(await page.locator(".toasts b, .toasts i").count(), 0);

  // The last error is the process's, not the store's: a good run clears it
  // for the tests after this one.
  await backup("backup_settings_set", { dir: targetFolder("good") });
  await backup("backup_now");
  assert.equal((await backup("backup_status")).last_error, null);
});

test("a single store: compaction and restore set the status bar's text while they run and clear it when they fail", async () => {
  const target = targetFolder();
  await call("local_open", { dir: folder("store"), create: true });
  await call("realm_create", { realm: 0, name: "Book", long: "" });
  await fill(1, 4);
  await backup("backup_settings_set", { dir: target });
  await backup("backup_now");
  await fill(1, 4);
  await backup("backup_now");
  const headBefore = (await call("session_info")).journal_head;
  await enter(await call("session_info"));
  assert.equal((await view()).rows.length, 2);

  // Declined: nothing runs.
  let asked = answer("cancel");
  await page.click(".view-backup .bk-compact");
  const question = await asked();
  assert.equal(question.text, "Compact now? The database is briefly in maintenance; nobody can save, clients keep working locally.");
  assert.deepEqual([question.kind, question.buttons], ["warning", { ok: "Compact now…", cancel: "Cancel" }]);
  await until(async () => !(await page.isDisabled(".view-backup .bk-compact")), "the compact button back");
  assert.equal(opCalls("backup_compact").length, 0);
  assert.equal(await statusText(), "");

  // Compaction: the running text while it runs, then the sizes.
  let release = holdOp("backup_compact");
  answer("ok");
  await page.click(".view-backup .bk-compact");
  await until(async () => (await statusText()) === COMPACT_RUNNING, "the running text");
  assert.equal(await page.isDisabled(".view-backup .bk-compact"), true);
  release();
  const compacted = await waitToast("ok", /^Compacted: \S+ \S+ → \S+ \S+$/, 8000);
  await until(async () => (await statusText()) === compacted, "the compaction's result in the status bar");
  let v = await viewWhen((s) => s.rows.length === 3, "the compaction row");
  let items = await book();
  assert.equal(items[0].kind, "kompakt");
  assert.deepEqual(v.rows, await Promise.all(items.map(rowOf)));
  assert.equal(v.rows[0][2], "–");

  // Restore of the full backup: the question names its time, the running
  // text stands until the reply, the journal goes back to the backup's.
  const full = items.find((i) => i.kind === "voll");
  const when = await stamp(full.ts_ms);
  release = holdOp("backup_restore");
  asked = answer("ok");
  await page.click(`.view-backup .bk-restore[data-f="${full.folder}"]`);
  const restoreQuestion = await asked();
  assert.equal(
    restoreQuestion.text,
    `Restore the state of ${when}? Everything after it is then no longer in the database (except local changes on clients, which go out at the next synchronisation). The current database is only renamed, not deleted. Nobody can save during maintenance.`,
  );
  assert.deepEqual([restoreQuestion.kind, restoreQuestion.buttons], ["warning", { ok: "Restore…", cancel: "Cancel" }]);
  await until(async () => (await statusText()) === RESTORE_RUNNING, "the restore's running text");
  release();
  await waitToast("ok", new RegExp(`^State of ${when.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} restored\\. The previous database is kept renamed next to it: \\S`), 15000);
  await until(async () => (await statusText()) === `State of ${when} restored.`, "the restore's result in the status bar");
  assert.deepEqual(opCalls("backup_restore").map((c) => c.args.args), [{ folder: full.folder }]);
  const head = (await call("session_info")).journal_head;
  assert.ok(head < headBefore, `journal ${head} after ${headBefore}`);
  await until(
    async () => (await page.textContent(".statusbar .status-journal")).replace(/\D/g, "") === String(head),
    "the status bar's journal",
  );

  // A failing restore: the store's error, no running text left.
  await reshow();
  items = await book();
  const part = items.find((i) => i.kind === "teil");
  appendFileSync(join(target, "Orvalin-Sicherung", part.folder, "orvalin.orvdb"), "damage");
  answer("ok");
  await page.click(`.view-backup .bk-restore[data-f="${part.folder}"]`);
  await waitToast("error", `Backup ${part.folder} does not match its checksum (damaged); nothing was assembled`, 12000);
  await until(async () => (await statusText()) === "", "the status bar cleared");
  assert.equal((await call("session_info")).journal_head, head, "nothing was restored");
});

// A client bridge logged in to the server at `addr` as admin.
async function clientOf(addr) {
  const b = await Harness.bridge();
  bridges.push(b);
  const base = folder("client");
  const { fingerprint } = await b.call("client_probe", { server: addr, base });
  const dir = await b.call("client_trust", { server: addr, base, label: "Backup", fingerprint });
  await b.call("client_connect", { server: addr, user: "admin", password: "geheim123", dir });
  return b;
}

// Asks the server through `client` over and over until the gate has shut
// and opened again, noting the page's status-bar text the moment the gate
// was first seen shut.
function watchGate(client, key) {
  const w = { shut: 0, reopened: false, textWhileShut: null, stop: false };
  w.done = (async () => {
    for (let i = 0; i < 20000 && !w.stop; i++) {
      const r = await client.request("realms", {});
      if (!r.ok && r.error?.key === key) {
        if (w.shut++ === 0) w.textWhileShut = await statusText();
      } else if (w.shut > 0) {
        w.reopened = r.ok;
        return;
      }
    }
  })();
  return w;
}

test("a hosted server: set a folder, back up now and see the row; an account alone makes a partial backup; the maintenance gate holds while the status bar says so", async () => {
  const data = folder("server");
  await call("server_init", { dir: data, admin: "admin", password: "geheim123", names: [], serverName: "Backups" });
  const info = await call("server_start", { dir: data, listen: "127.0.0.1:0" });
  const { addr } = await call("server_status");
  await call("realm_create", { realm: 0, name: "Book", long: "" });
  // Enough content that compaction takes a while.
  await fill(1, 40, 20000);
  const client = await clientOf(addr);

  await enter(info);
  let v = await view();
  assert.deepEqual([v.hint, v.browse, v.off.now], [HINT, true, true]);
  const target = targetFolder();
  h.dialogs.push(target);
  await page.click(".view-backup .bk-browse");
  await until(async () => (await page.inputValue(".view-backup .bk-dir")) === target, "the chosen folder");
  answer("ok");
  await page.click(".view-backup .bk-save");
  await waitToast("ok", "Backup settings saved");
  await viewWhen((s) => s.dir === target && !s.off.now, "the target");
  await page.click(".view-backup .bk-now");
  await waitToast("ok", /^Backed up \(Full, /, 7000);
  v = await viewWhen((s) => s.rows.length === 1, "the server's first backup");
  let items = await book();
  assert.deepEqual(v.rows, [await rowOf(items[0])]);

  // A new account alone: the run counts it as a change.
  await call("user_add", { name: "ulla", password: "geheim123", role: "user", kind: "human" });
  await page.click(".view-backup .bk-now");
  await waitToast("ok", /^Backed up \(Part, /, 7000);
  v = await viewWhen((s) => s.rows.length === 2, "the account's partial row");
  items = await book();
  assert.deepEqual(v.rows, await Promise.all(items.map(rowOf)));
  assert.equal(items[0].from, items[0].to, "no journal entry");

  // Compaction: a client is turned away while the page says it runs.
  let gate = null;
  fakes.set("backup_call", (args) => {
    if (args.op === "backup_compact") gate = watchGate(client, "MAINTENANCE.compact");
    return Harness.PASS;
  });
  answer("ok");
  await page.click(".view-backup .bk-compact");
  const compacted = await waitToast("ok", /^Compacted: /, 8000);
  await until(async () => (await statusText()) === compacted, "the compaction's result");
  gate.stop = true;
  await gate.done;
  assert.ok(gate.shut > 0, "the client met the maintenance gate");
  assert.equal(gate.textWhileShut, COMPACT_RUNNING);
  assert.equal(gate.reopened, true, "the gate opened again");
  await viewWhen((s) => s.rows.length === 3 && s.rows[0][1] === "Compaction", "the compaction row");

  // Restore of the full backup, behind the same gate.
  items = await book();
  const full = items.find((i) => i.kind === "voll");
  const when = await stamp(full.ts_ms);
  gate = null;
  fakes.set("backup_call", (args) => {
    if (args.op === "backup_restore") gate = watchGate(client, "MAINTENANCE.restore");
    return Harness.PASS;
  });
  answer("ok");
  await page.click(`.view-backup .bk-restore[data-f="${full.folder}"]`);
  await waitToast("ok", /^State of .* restored\. The previous database is kept renamed next to it: /, 15000);
  await until(async () => (await statusText()) === `State of ${when} restored.`, "the restore's result");
  gate.stop = true;
  await gate.done;
  assert.ok(gate.shut > 0, "the client met the maintenance gate");
  assert.equal(gate.textWhileShut, RESTORE_RUNNING);
  // The restored state has the account no more.
  const users = await call("users");
  assert.deepEqual(
    users.map((u) => u.name).filter((n) => n === "ulla"),
    [],
  );
});

test("a client session: refused while remote administration is off; then the server's path hint, no folder button, and a backup on the server", async () => {
  const server = await Harness.bridge();
  bridges.push(server);
  const data = folder("server");
  await server.call("server_init", { dir: data, admin: "admin", password: "geheim123", names: [], serverName: "Remote" });
  await server.call("server_start", { dir: data, listen: "127.0.0.1:0" });
  const { addr } = await server.call("server_status");
  const base = folder("client");
  const { fingerprint } = await call("client_probe", { server: addr, base });
  const dir = await call("client_trust", { server: addr, base, label: "Remote", fingerprint });
  const info = await call("client_connect", { server: addr, user: "admin", password: "geheim123", dir });
  assert.equal(info.mode, "client");

  await enter(info);
  await page.waitForSelector(".view-backup .bk-error");
  assert.deepEqual(
    await page.$$eval(".view-backup .bk-page > *", (els) => els.map((e) => [e.tagName, e.textContent])),
    [
      ["H1", "Backup"],
      [
        "P",
        "Remote administration is switched off on the server. Switch it on at the server computer: page “Server” → Remote administration (without GUI: orvalin_headless server remote-admin DIR on).",
      ],
    ],
  );

  await server.call("server_remote_admin_set", { on: true });
  await reshow();
  let v = await viewWhen((s) => s.hint !== null, "the form");
  assert.deepEqual([v.hint, v.browse, v.dir, v.off.now], [REMOTE_HINT, false, "", true]);

  // The path is one on the server machine, typed.
  const target = targetFolder("on-server");
  await page.fill(".view-backup .bk-dir", target);
  answer("ok");
  await page.click(".view-backup .bk-save");
  await waitToast("ok", "Backup settings saved");
  await viewWhen((s) => s.dir === target && !s.off.now, "the target");
  await page.click(".view-backup .bk-now");
  await waitToast("ok", /^Backed up \(Full, /, 7000);
  v = await viewWhen((s) => s.rows.length === 1, "the server's backup");
  const { items } = await server.call("backup_call", { op: "backup_status", args: {} });
  assert.deepEqual(v.rows, [await rowOf(items[0])]);
  assert.deepEqual(
    h.dialogsShown.map((d) => d.kind),
    ["message"],
    "no folder dialog",
  );
});
