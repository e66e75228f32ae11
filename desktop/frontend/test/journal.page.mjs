// The journal view on the built bundle in Chromium with the real back end
// (the command bridge): a single store's journal paged from the newest
// entry back to the first, the rows' columns, reload and re-entry returning
// to the newest page, a failing load that keeps rows and cursor; a hosted
// server's journal; and a client session against a server the test starts,
// with the entries a restricted account may not read, the view standing
// still while the server's changes arrive, and the offline mirror's journal.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { CommandError, Harness, assetPath, recordToasts, settle, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
const tmp = mkdtempSync(join(tmpdir(), "orv-journal-"));
const V = ".view-journal";

// Commands the test answers itself: cmd → async (args) => value | Harness.PASS.
const overrides = new Map();
const handler = (cmd, args) => (overrides.has(cmd) ? overrides.get(cmd)(args) : Harness.PASS);

let h;
let eula;
let servers = [];
before(async () => {
  h = await Harness.start({ dist, bridge: true, handler });
  await recordToasts(h.context);
  eula = await h.backend.call("eula_text");
});
after(async () => {
  if (h) await h.close();
  rmSync(tmp, { recursive: true, force: true });
});
afterEach(async () => {
  overrides.clear();
  h.calls.length = 0;
  await h.backend.call("session_close").catch(() => {});
  await Promise.all(servers.map((s) => s.close()));
  servers = [];
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const calls = (cmd) => h.calls.filter((c) => c.cmd === cmd);
const call = (cmd, args = {}) => h.backend.call(cmd, args);
let folders = 0;
const folder = (name) => join(tmp, `${name}-${++folders}`);

// The main window, opened once; each test hands it its own session.
async function openMain(info) {
  let page = h.windows.get("main")?.page;
  if (!page) {
    h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 } };
    page = await h.open("main");
    await page.waitForSelector(".app .topbar");
    await page.evaluate(async (src) => {
      window.app = await import(src);
    }, APP());
  }
  await page.evaluate(() => {
    window.toasts.length = 0;
    for (const t of document.querySelectorAll(".toast")) t.remove();
  });
  await page.evaluate((s) => window.app.setSession(s), info);
  await page.waitForSelector(".view-workspace:not([hidden])");
  return page;
}

// Shows the journal and waits for the page it loads.
async function showJournal(page) {
  const before = calls("journal").length;
  await page.click('.nav-item[data-view="journal"]');
  await page.waitForSelector(`${V}:not([hidden])`);
  await until(() => calls("journal").length > before, "the journal request");
  await settle(h);
}


// The table's rows: [number, time, user, op text, op class, address].
const rows = (page) =>
  page.$$eval(`${V} tbody tr`, (trs) =>
    trs.map((tr) => {
      const cells = [...tr.querySelectorAll("td")];
      if (cells.length === 1) return [cells[0].textContent, cells[0].colSpan];
      const tag = cells[3].querySelector("span");
      return [cells[0].querySelector("code").textContent, cells[1].textContent, cells[2].textContent, tag.textContent, tag.className, cells[4].textContent];
    }),
  );
// The numbers shown: "first-last" and the row count.
async function span(page) {
  const seqs = await page.$$eval(`${V} .journal-row`, (trs) => trs.map((tr) => Number(tr.dataset.seq)));
  return `${seqs[0]}-${seqs.at(-1)} (${seqs.length})`;
}
const olderDisabled = (page) => page.$eval(`${V} .older`, (b) => b.disabled);

async function clickOlder(page) {
  const before = calls("journal").length;
  await page.click(`${V} .older`);
  await until(() => calls("journal").length > before, "the older page's request");
  await settle(h);
}

const toasts = (page) => page.evaluate(() => window.toasts);

test("a single store: newest page first, one page back per click to the first entry, reload and re-entry to the newest", async () => {
  const info = await call("local_open", { dir: folder("store"), create: true });
  await call("realm_create", { realm: 0, name: "Book", long: "" });
  await call("realm_create", { realm: 0, name: "<img src=x>", long: "" });
  let head = (await call("session_info")).journal_head;
  let first = null;
  while (head < 451) {
    const made = await call("anchor_new", { realm: 1, u: 1, text: "# A" + head });
    first ??= made;
    head = (await call("session_info")).journal_head;
  }
  // An empty text deletes the cell: the newest entry is a deletion.
  await call("cell_save", { addr: { realm: 1, u: 1, v: first.v, lane: "NL" }, text: "", base: "# A6" });
  head = (await call("session_info")).journal_head;
  const all = await call("journal", { since: 0, limit: 1000 });
  assert.equal(all.length, head);

  const page = await openMain(info);
  await showJournal(page);
  assert.equal(await page.textContent(`${V} h1`), "Journal");
  assert.equal(await page.textContent(`${V} .older`), "Older");
  assert.equal(await page.textContent(`${V} .reload`), "Reload");
  assert.equal(await page.textContent(`${V} .journal-page > p`), "Every change gets a sequential number (journal cursor).");
  assert.deepEqual(await page.$$eval(`${V} thead th`, (ths) => ths.map((th) => th.textContent)), ["No.", "Time (local)", "User", "Action", "Address"]);

  // The newest 200, newest first.
  assert.equal(await span(page), `${head}-${head - 199} (200)`);
  assert.equal(await olderDisabled(page), false);
  assert.deepEqual(calls("journal").map((c) => c.args), [{ since: head - 200, limit: 200 }]);
  const newest = all.at(-1);
  assert.equal(newest.op, "delete");
  const time = await page.evaluate((ts) => new Intl.DateTimeFormat("en-US", { dateStyle: "short", timeStyle: "medium" }).format(ts), newest.ts_ms);
  assert.deepEqual((await rows(page))[0], [String(head), time, "lokal", "deleted", "tag op-delete", `R1 · u1 · v${first.v.toLocaleString("en-US")} · NL`]);

  // Back a page at a time; the oldest page ends where the one after it begins.
  await clickOlder(page);
  assert.equal(await span(page), `${head - 200}-${head - 399} (200)`);
  assert.equal(await olderDisabled(page), false);
  await clickOlder(page);
  assert.equal(await span(page), `${head - 400}-1 (${head - 400})`);
  assert.equal(await olderDisabled(page), true);
  assert.deepEqual(
    calls("journal").map((c) => c.args),
    [
      { since: head - 200, limit: 200 },
      { since: head - 400, limit: 200 },
      { since: 0, limit: head - 400 },
    ],
  );
  // The oldest entries: the realms made, their first u-Bahn heads, a cell.
  const oldest = (await rows(page)).slice(-7).reverse();
  assert.deepEqual(
    oldest.map((r) => [r[0], r[2], r[3], r[4], r[5]]),
    [
      ["1", "lokal", "realm created", "tag op-realm_create", "R1 “Book”"],
      ["2", "lokal", "written", "tag op-put", "R1 · u1 · v2 · NL"],
      ["3", "lokal", "written", "tag op-put", "R44450 · u1 · v1 · NL"],
      // The name goes in as text: no element is made of it.
      ["4", "lokal", "realm created", "tag op-realm_create", "R2 “<img src=x>”"],
      ["5", "lokal", "written", "tag op-put", "R2 · u1 · v2 · NL"],
      ["6", "lokal", "written", "tag op-put", "R44450 · u2 · v1 · NL"],
      ["7", "lokal", "written", "tag op-put", "R1 · u1 · v2 · NL"],
    ],
  );
  assert.equal(await page.locator(`${V} tbody img`).count(), 0);

  // Reload: the newest page again, with what was written meanwhile.
  await call("anchor_new", { realm: 1, u: 1, text: "# later" });
  const later = (await call("session_info")).journal_head;
  await page.click(`${V} .reload`);
  await until(async () => (await span(page)) === `${later}-${later - 199} (200)`, "the newest page after reload");
  assert.equal(await olderDisabled(page), false);

  // Leaving and coming back opens on the newest page too.
  await clickOlder(page);
  assert.equal(await span(page), `${later - 200}-${later - 399} (200)`);
  await page.click('.nav-item[data-view="workspace"]');
  await page.waitForSelector(".view-workspace:not([hidden])");
  await showJournal(page);
  assert.equal(await span(page), `${later}-${later - 199} (200)`);
});

test("a failing load keeps the rows and the cursor, and says why as an error toast", async () => {
  const info = await call("local_open", { dir: folder("store"), create: true });
  await call("realm_create", { realm: 0, name: "Book", long: "" });
  let head = 0;
  while (head < 420) {
    await call("anchor_new", { realm: 1, u: 1, text: "# A" });
    head = (await call("session_info")).journal_head;
  }
  const page = await openMain(info);
  await showJournal(page);
  assert.equal(await span(page), `${head}-${head - 199} (200)`);
  const shown = await rows(page);

  overrides.set("journal", () => {
    throw new CommandError({ code: "IO", key: "IO.x", params: {}, message: "<b>disk</b> gone" });
  });
  await page.click(`${V} .older`);
  await until(async () => (await toasts(page)).length > 0, "the error toast");
  assert.deepEqual(await toasts(page), [["error", "<b>disk</b> gone", 4500]]);
  assert.equal(await page.locator(".toast b").count(), 0);
  assert.deepEqual(await rows(page), shown);
  assert.equal(await olderDisabled(page), false);

  // The next Older goes back one page from the rows still shown.
  overrides.clear();
  await clickOlder(page);
  assert.equal(await span(page), `${head - 200}-${head - 399} (200)`);
  assert.deepEqual(calls("journal").at(-1).args, { since: head - 400, limit: 200 });

  // A store without entries says so, with nothing older.
  const empty = await call("local_open", { dir: folder("empty"), create: true });
  await openMain(empty);
  await showJournal(page);
  assert.deepEqual(await rows(page), [["No entries yet.", 5]]);
  assert.equal(await olderDisabled(page), true);
  assert.deepEqual(calls("journal").at(-1).args, { since: 0, limit: 200 });
});

test("a hosted server: the served store's journal", async () => {
  const dir = folder("hosted");
  await call("server_init", { dir, admin: "admin", password: "geheim123", names: [], serverName: "Hosted" });
  const info = await call("server_start", { dir, listen: "127.0.0.1:0" });
  await call("realm_create", { realm: 0, name: "Served", long: "" });
  const page = await openMain(await call("session_info"));
  assert.equal(info.mode, "server");
  await showJournal(page);
  const shown = await rows(page);
  assert.deepEqual(
    shown.map((r) => [r[0], r[3], r[5]]),
    [
      ["3", "written", "R44450 · u1 · v1 · NL"],
      ["2", "written", "R1 · u1 · v2 · NL"],
      ["1", "realm created", "R1 “Served”"],
    ],
  );
  assert.equal(await olderDisabled(page), true);
  await call("server_stop");
});

// A server in its own bridge that `build` fills, and the page's back end
// connected to it as `user`.
async function hosted(user, build = async () => {}) {
  const server = await Harness.bridge();
  servers.push(server);
  const dir = folder("server");
  await server.call("server_init", { dir, admin: "admin", password: "geheim123", names: [], serverName: "Journal" });
  await server.call("server_start", { dir, listen: "127.0.0.1:0" });
  const { addr } = await server.call("server_status");
  await build(server);
  const base = folder("client");
  const { fingerprint } = await call("client_probe", { server: addr, base });
  const connDir = await call("client_trust", { server: addr, base, label: "Journal", fingerprint });
  const info = await call("client_connect", { server: addr, user, password: "geheim123", dir: connDir });
  return { server, addr, connDir, info };
}

test("a client: the server's journal with the entries a restricted account may not read, standing still while changes arrive; offline the mirror's", async () => {
  const { server, addr, connDir, info } = await hosted("ann", async (s) => {
    await s.call("user_add", { name: "ann", password: "geheim123", role: "user", kind: "human" });
    await s.call("user_set_restricted", { name: "ann", on: true });
    await s.call("realm_create", { realm: 0, name: "Open", long: "" });
    await s.call("realm_create", { realm: 0, name: "Closed", long: "" });
    await s.call("grant_set", { name: "ann", realm: 1, read: true, write: false });
    await s.call("anchor_new", { realm: 2, u: 1, text: "# secret" });
  });
  // Subscribed, the realm's changes come to the window as change events.
  await call("abo_set", { realm: 1, on: true });
  const page = await openMain(info);
  await showJournal(page);
  // A hidden entry carries only its number and time: the address shows the
  // zeros it came with, the op its own word.
  const shown = await rows(page);
  assert.deepEqual(
    shown.map((r) => [r[0], r[2], r[3], r[4], r[5]]),
    [
      ["8", "", "hidden", "tag op-hidden", "R0 · u0 · v0 · NL"],
      ["7", "", "hidden", "tag op-hidden", "R0 · u0 · v0 · NL"],
      ["6", "", "hidden", "tag op-hidden", "R0 · u0 · v0 · NL"],
      ["5", "", "hidden", "tag op-hidden", "R0 · u0 · v0 · NL"],
      ["4", "", "hidden", "tag op-hidden", "R0 · u0 · v0 · NL"],
      ["3", "lokal", "written", "tag op-put", "R44450 · u1 · v1 · NL"],
      ["2", "lokal", "written", "tag op-put", "R1 · u1 · v2 · NL"],
      ["1", "lokal", "realm created", "tag op-realm_create", "R1 “Open”"],
    ],
  );

  // The server's change reaches the window (the status bar's journal
  // position follows), but the table stays as it was shown.
  const requests = calls("journal").length;
  await server.call("anchor_new", { realm: 1, u: 1, text: "# news" });
  const head = (await server.call("server_status")).journal_head;
  await until(async () => (await page.textContent(".status-journal")).includes(String(head)), "the status bar's journal position");
  await sleep(200);
  assert.deepEqual(await rows(page), shown);
  assert.equal(calls("journal").length, requests);
  await page.click(`${V} .reload`);
  await until(async () => (await rows(page))[0][0] === String(head), "the newest entry after reload");
  assert.equal((await rows(page))[0][5], `R1 · u1 · v${(100000000).toLocaleString("en-US")} · NL`);

  // Offline: the mirror's own journal, which hides what it does not hold.
  await call("session_close");
  const off = await call("client_offline", { server: addr, user: "ann", dir: connDir });
  const mirror = await call("journal", { since: 0, limit: 200 });
  await openMain(off);
  await showJournal(page);
  assert.deepEqual(
    (await rows(page)).map((r) => [r[0], r[3]]),
    mirror.map((r) => [String(r.seq), r.op === "put" ? "written" : r.op === "realm_create" ? "realm created" : r.op]).reverse(),
  );
  assert.deepEqual(calls("journal").at(-1).args, { since: 0, limit: 200 });
});
