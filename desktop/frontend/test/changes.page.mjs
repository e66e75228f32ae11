// The changes window on the built bundle in Chromium with the real back end
// (the command bridge over temporary stores), beside the main window: the
// periods and their queries, a refused range, grouping by realm and u-Bahn
// with the newest first, the kind filter, a row's current text, opening and
// moving, the seen position the main window stores and the badge counts
// from (also for a journal of more than 50,000 entries, whose unread rest
// stays counted), and the note on results computed from a mirror.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { Harness, assetPath, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
const START = 100000000;

let h;
let eula;
const folders = [];
const servers = [];

before(async () => {
  h = await Harness.start({ dist, bridge: true });
  eula = await h.backend.call("eula_text");
});
after(async () => {
  if (h) await h.close();
  for (const f of folders) rmSync(f, { recursive: true, force: true });
});
afterEach(async () => {
  for (const label of [...h.windows.keys()]) await h.page(label).close();
  for (const s of servers.splice(0)) await s.close();
  h.calls.length = 0;
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const call = (cmd, args = {}) => h.backend.call(cmd, args);
const calls = (cmd, label) => h.calls.filter((c) => c.cmd === cmd && (label === undefined || c.label === label));
// The queries the changes window sent.
const queries = () => calls("diff", "diff").map((c) => c.args.query);
const emitted = (event) => calls("shell:emit", "diff").filter((c) => c.args.event === event).map((c) => c.args);

function folder(name) {
  const dir = mkdtempSync(join(tmpdir(), "orv-chg-"));
  folders.push(dir);
  return join(dir, name);
}

async function openMain(info) {
  h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 } };
  const page = await h.open("main");
  await page.waitForSelector(".app .topbar");
  await page.evaluate(async (src) => {
    window.app = await import(src);
  }, APP());
  await page.evaluate((s) => window.app.setSession(s), info);
  await page.waitForSelector(".view-workspace");
  // The window's own options from earlier tests are gone.
  await page.evaluate(() => localStorage.clear());
  return page;
}

// The changes window opened with the workspace's button.
async function openWindow(main, tries = 300) {
  await main.click(".view-workspace .diff-open");
  await until(() => h.windows.has("diff"), "the changes window");
  const w = h.page("diff");
  await w.waitForSelector(".diff-window");
  await done(w, tries);
  return w;
}

const text = (page, sel) => page.evaluate((s) => document.querySelector(".diff-window " + s)?.textContent ?? null, sel);

// Waits until the window has an answer to its last query.
async function done(page, tries = 300) {
  await until(async () => {
    const count = await text(page, ".sw-count");
    const error = await page.locator(".diff-window .df-list .sw-error").count();
    // While a query runs the list may still hold the last one's error.
    if (typeof count !== "string" || count === "Determining…") return false;
    return count !== "" || error > 0;
  }, "the query's answer", tries);
}

// Runs `action` and waits for the window's next query and its answer.
async function query(page, action) {
  const before = queries().length;
  await action();
  await until(() => queries().length > before, "a query");
  await done(page);
  return queries().at(-1);
}

// [label, rows' titles] of each drawn group, in order; collapsed groups with
// no titles.
const groups = (page) =>
  page.$$eval(".diff-window .df-group", (gs) =>
    gs.map((g) => [
      g.querySelector(".df-group-label").textContent,
      g.querySelector(".df-rows").hidden ? [] : [...g.querySelectorAll(".df-row .df-title")].map((t) => t.textContent),
    ]),
  );

const row = (page, title) => page.locator(".diff-window .df-row", { has: page.locator(`.df-title:text-is("${title}")`) });

function midnight(d = new Date()) {
  const x = new Date(d);
  x.setHours(0, 0, 0, 0);
  return x.getTime();
}

// R1 "Book" (u1, u2 "Chapter"), R2 "Notes" (u1); four anchors, one of them
// deleted again.
async function smallStore() {
  const info = await call("local_open", { dir: folder("store"), create: true });
  await call("realm_create", { realm: 0, name: "Book", long: "" });
  await call("ubahn_create", { realm: 1, short: "Chapter", long: "" });
  await call("realm_create", { realm: 0, name: "Notes", long: "" });
  await call("anchor_new", { realm: 1, u: 1, text: "# First\n\nSome **bold** words." });
  await call("anchor_new", { realm: 1, u: 2, text: "# Long\n\n" + "x".repeat(2000) });
  await call("anchor_new", { realm: 2, u: 1, text: "# In notes" });
  await call("anchor_new", { realm: 1, u: 1, text: "# Second" });
  await call("cell_save", { addr: { realm: 1, u: 1, v: 2 * START, lane: "NL" }, text: "", base: "# Second" });
  return info;
}

test("the first visit: from today's midnight, grouped by u-Bahn newest first, the kind filter, texts, and the head recorded as seen", async () => {
  const info = await smallStore();
  const head = (await call("session_info")).journal_head;
  const key = `${info.target}|${info.user}`;
  const main = await openMain(info);
  const w = await openWindow(main);

  assert.deepEqual(queries(), [{ from_ms: midnight() }]);
  assert.equal(await w.getAttribute(".df-periods .on", "data-period"), "seen");
  assert.equal(await w.getAttribute('.df-periods [data-period="seen"]', "title"), "No saved position yet – “today” applies.");
  assert.equal(await text(w, ".df-note"), "No saved position yet – “today” applies.");
  assert.equal(await w.isHidden(".df-range"), true);
  assert.equal(await text(w, ".sw-count"), `9 changes · Journal #1–${head}`);
  assert.deepEqual(await groups(w), [
    ["R1 u1", ["(deleted)", "# First", "U1 (no name)"]],
    ["R2 u1", ["# In notes", "U1 (no name)"]],
    ["R1 u2 · Chapter", ["# Long", "Chapter"]],
    ["R2 · Notes", ["Notes"]],
    ["R1 · Book", ["Book"]],
  ]);
  assert.equal(await text(w, ".df-group-head .dim"), " – 3 changes");
  const deleted = row(w, "(deleted)");
  assert.equal(await deleted.locator(".sw-where").textContent(), "R1 · u1 · Anchor 2 · NL · deleted");
  assert.equal(await deleted.locator(".df-who").textContent(), `${info.user} · changed 2×`);
  assert.match(await deleted.locator(".df-time").textContent(), /^\d\d?:\d\d (AM|PM)$/);
  assert.equal(await deleted.getAttribute("class"), "df-row sw-hit kind-deleted");
  assert.equal(await deleted.locator(".df-ic").getAttribute("title"), "Deleted");
  assert.equal(await deleted.locator(".df-toggle").isDisabled(), true);
  assert.equal(await row(w, "Book").locator(".sw-where").textContent(), "R1 · new realm");
  assert.equal(await row(w, "Book").locator(".df-toggle").isDisabled(), true);

  // The position read to the main window, which keeps it, and to every
  // window, whose badge counts from there.
  assert.deepEqual(emitted("orvalin:diff-seen"), [{ event: "orvalin:diff-seen", payload: { key, seq: head }, to: "main" }]);
  assert.deepEqual(emitted("orvalin:diff-seen-all"), [{ event: "orvalin:diff-seen-all", payload: { key, seq: head } }]);
  await until(() => h.settings.diffSeen?.[key] === head, "the main window to store the position");
  await until(() => calls("diff", "main").some((c) => c.args.query.since === head), "the badge to count from there");
  assert.equal(await main.textContent(".view-workspace .diff-open .ws-badge"), "");

  // The kind filter redraws without asking again, and is kept.
  const asked = queries().length;
  await w.click('.df-kinds [data-kind="deleted"]');
  assert.deepEqual(await groups(w), [["R1 u1", ["(deleted)"]]]);
  assert.equal(await text(w, ".sw-count"), `1 of 9 changes · Journal #1–${head}`);
  await w.click('.df-kinds [data-kind="changed"]');
  assert.equal(await text(w, ".df-list"), "No entries of this kind.");
  await w.click('.df-kinds [data-kind="new"]');
  assert.equal((await groups(w)).flatMap(([, titles]) => titles).length, 8);
  assert.equal(await w.evaluate(() => localStorage.getItem("orvalin.diff.kind")), '"new"');
  await w.click('.df-kinds [data-kind=""]');
  assert.equal(queries().length, asked);

  // A row's current text, rendered; a long one cut.
  await row(w, "# First").locator(".df-toggle").click();
  await w.waitForSelector(".df-row.open .df-body strong");
  assert.equal(await text(w, ".df-row.open .df-body strong"), "bold");
  assert.equal(await row(w, "# First").locator(".df-toggle").getAttribute("title"), "Hide text");
  await row(w, "# Long").locator(".df-toggle").click();
  const long = row(w, "# Long").locator(".df-body");
  await long.locator(".df-cut").waitFor();
  assert.equal(await long.locator(".df-cut").textContent(), "Shortened – the full text has 2,008 characters. Double-click opens the place.");
  assert.equal(await long.locator("p").nth(0).textContent(), "x".repeat(1492) + " …");
  assert.deepEqual(calls("cell_load", "diff").map((c) => c.args.addr), [
    { realm: 1, u: 1, v: START, lane: "NL" },
    { realm: 1, u: 2, v: START, lane: "NL" },
  ]);
  // As the shortening line says, a double click on the text opens the place.
  await long.locator(".df-cut").dblclick();
  assert.deepEqual(emitted("orvalin:search-open").at(-1).payload, { realm: 1, u: 2, v: START, lane: "NL", kind: "text", marks: [] });
  await row(w, "# First").locator(".df-toggle").click();
  assert.equal(await row(w, "# First").locator(".df-body").count(), 0);

  // A row opens in the main window; the position counts all rows.
  await row(w, "# In notes").dblclick();
  assert.deepEqual(emitted("orvalin:search-open").at(-1), {
    event: "orvalin:search-open",
    payload: { realm: 2, u: 1, v: START, lane: "NL", kind: "text", marks: [] },
    to: "main",
  });
  await until(() => h.settings.last?.realm === 2, "the main window at R2");
  assert.equal(await text(w, ".df-pos"), "4/9");

  // F3 into a collapsed group opens the group and the row; the arrows move
  // over open groups without opening.
  await w.click(".df-all-close");
  assert.deepEqual(await groups(w), [["R1 u1", []], ["R2 u1", []], ["R1 u2 · Chapter", []], ["R2 · Notes", []], ["R1 · Book", []]]);
  assert.equal(await w.getAttribute(".df-group-head", "aria-expanded"), "false");
  await w.keyboard.press("F3");
  await until(async () => (await text(w, ".df-pos")) === "5/9", "the next row");
  assert.deepEqual((await groups(w))[1], ["R2 u1", ["# In notes", "U1 (no name)"]]);
  assert.equal(await text(w, ".df-row.on .df-title"), "U1 (no name)");
  assert.deepEqual(emitted("orvalin:search-open").at(-1).payload, { realm: 2, u: 1, v: START, lane: "NL", kind: "name", marks: [] });
  const opened = emitted("orvalin:search-open").length;
  await w.focus(".df-list");
  await w.keyboard.press("ArrowUp");
  assert.equal(await text(w, ".df-row.on .df-title"), "# In notes");
  await w.keyboard.press("ArrowUp");
  assert.equal(await text(w, ".df-row.on .df-title"), "# In notes", "no open group above");
  await w.keyboard.press("Shift+F3");
  await until(async () => (await text(w, ".df-pos")) === "3/9", "the previous row");
  assert.deepEqual((await groups(w))[0], ["R1 u1", ["(deleted)", "# First", "U1 (no name)"]]);
  assert.equal(emitted("orvalin:search-open").length, opened + 1);
  await w.click(".df-all-open");
  assert.equal((await groups(w)).flatMap(([, titles]) => titles).length, 9);
  assert.equal(await text(w, ".df-row.on .df-title"), "U1 (no name)");
  // Space and the arrows open and close a row's text; a realm row has none.
  await row(w, "# First").locator(".sw-where").click();
  await w.keyboard.press("ArrowRight");
  await w.waitForSelector(".df-row.on.open .df-body");
  await w.keyboard.press("ArrowLeft");
  assert.equal(await w.locator(".df-row.on.open").count(), 0);
  await w.keyboard.press("Space");
  assert.equal(await w.locator(".df-row.on.open").count(), 1);
  // Enter opens the selected row.
  await w.keyboard.press("Enter");
  assert.deepEqual(emitted("orvalin:search-open").at(-1).payload, { realm: 1, u: 1, v: START, lane: "NL", kind: "text", marks: [] });
});

test("periods, the range and its refusal, the realm, the author boxes, the refresh keys and change events", async () => {
  const info = await smallStore();
  const main = await openMain(info);
  const w = await openWindow(main);
  const chip = (p) => () => w.click(`.df-periods [data-period="${p}"]`);

  assert.deepEqual(await query(w, chip("today")), { from_ms: midnight() });
  const now = new Date();
  const monday = new Date(now);
  monday.setDate(now.getDate() - ((now.getDay() + 6) % 7));
  assert.deepEqual(await query(w, chip("week")), { from_ms: midnight(monday) });
  assert.deepEqual(await query(w, chip("month")), { from_ms: new Date(now.getFullYear(), now.getMonth(), 1).getTime() });
  assert.equal(await w.getAttribute(".df-periods .on", "data-period"), "month");
  assert.equal(await text(w, ".df-note"), "", "only the first period reads “since my last visit”");
  assert.equal(await w.isHidden(".df-note"), true);

  // The range: today's date in both fields at first.
  const today = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}-${String(now.getDate()).padStart(2, "0")}`;
  assert.deepEqual(await query(w, chip("range")), { from_ms: midnight(), to_ms: midnight() + 86399999 });
  assert.equal(await w.isVisible(".df-range"), true);
  assert.equal(await w.inputValue(".df-from"), today);
  assert.deepEqual(await query(w, () => w.fill(".df-from", "2020-02-28")), { from_ms: new Date(2020, 1, 28).getTime(), to_ms: midnight() + 86399999 });
  assert.deepEqual(await query(w, () => w.fill(".df-to", "2020-03-01")), {
    from_ms: new Date(2020, 1, 28).getTime(),
    to_ms: new Date(2020, 2, 1, 23, 59, 59, 999).getTime(),
  });
  assert.equal(await text(w, ".df-list"), "No changes in this period.");
  assert.equal(await text(w, ".sw-count"), "0 changes");
  assert.deepEqual(await query(w, () => w.fill(".df-to", "")), { from_ms: new Date(2020, 1, 28).getTime() });

  // "From" after "To" sends nothing.
  const asked = queries().length;
  await w.fill(".df-to", "2020-02-27");
  await w.waitForSelector(".df-list .sw-error");
  assert.equal(await text(w, ".df-list"), "“From” is after “To”.");
  assert.equal(await text(w, ".sw-count"), "");
  assert.equal(await text(w, ".df-pos"), "–");
  await w.click(".df-refresh");
  await w.click('.df-kinds [data-kind="new"]');
  await sleep(300);
  assert.equal(queries().length, asked);
  assert.equal(await text(w, ".df-list"), "“From” is after “To”.");
  await w.click('.df-kinds [data-kind=""]');
  assert.equal(await w.evaluate(() => localStorage.getItem("orvalin.diff.to")), '"2020-02-27"');

  // The realm select (no system realms) and the author boxes.
  await query(w, chip("today"));
  assert.deepEqual(await w.$$eval(".df-realm option", (os) => os.map((o) => [o.value, o.textContent])), [
    ["0", "All realms"],
    ["1", "R1 · Book"],
    ["2", "R2 · Notes"],
  ]);
  assert.deepEqual(await query(w, () => w.selectOption(".df-realm", "2")), { from_ms: midnight(), realms: [2] });
  assert.deepEqual(await groups(w), [["R2 u1", ["# In notes", "U1 (no name)"]], ["R2 · Notes", ["Notes"]]]);
  assert.deepEqual(await query(w, () => w.check(".df-onlyself")), { from_ms: midnight(), realms: [2], only_self: true });
  assert.deepEqual(await query(w, () => w.check(".df-noself")), { from_ms: midnight(), realms: [2], exclude_self: true });
  assert.equal(await w.isChecked(".df-onlyself"), false);
  assert.equal(await text(w, ".df-list"), "No changes in this period.");
  assert.deepEqual(await query(w, () => w.check(".df-onlyself")), { from_ms: midnight(), realms: [2], only_self: true });
  assert.equal(await w.isChecked(".df-noself"), false);
  assert.deepEqual(
    await w.evaluate(() => [localStorage.getItem("orvalin.diff.noSelf"), localStorage.getItem("orvalin.diff.onlySelf")]),
    ["false", "true"],
  );

  // Refresh by button and keys; change events run one query 800 ms after
  // the last one.
  assert.equal(await w.getAttribute(".df-refresh", "title"), "Refresh (Ctrl+R)");
  assert.equal(await w.getAttribute(".df-prev", "title"), "Previous change (Shift+F3)");
  await query(w, () => w.click(".df-refresh"));
  await query(w, () => w.keyboard.press("F5"));
  await query(w, () => w.keyboard.press("Control+r"));
  const before = queries().length;
  for (let i = 0; i < 3; i++) {
    await h.emit("orvalin:changed", { realm_list: false, realms: [], cells: [], head: 0, origin: "main" }, "diff");
    await sleep(200);
  }
  await sleep(500);
  assert.equal(queries().length, before, "not before 800 ms of quiet");
  await until(() => queries().length === before + 1, "one query for three events");
  await sleep(900);
  assert.equal(queries().length, before + 1);

  // The pin: kept, and the window above the others.
  await w.click(".sw-pin");
  assert.equal(await w.getAttribute(".sw-pin", "aria-pressed"), "true");
  await until(() => h.windows.get("diff").options.keepAbove === true, "always on top");
  assert.equal(await w.evaluate(() => localStorage.getItem("orvalin.diff.pin")), "true");
});

test("the next visit: since the stored position, the options restored, and a row opened in the last focused workspace window", async () => {
  const info = await smallStore();
  const main = await openMain(info);
  let w = await openWindow(main);
  const key = `${info.target}|${info.user}`;
  const seen = (await call("session_info")).journal_head;
  await until(() => h.settings.diffSeen?.[key] === seen, "the stored position");
  await w.close();
  await call("cell_save", { addr: { realm: 1, u: 1, v: START, lane: "NL" }, text: "# First, again", base: "# First\n\nSome **bold** words." });
  await call("anchor_new", { realm: 2, u: 1, text: "# More notes" });
  // "without mine" wins over "only mine" at the start.
  await main.evaluate(() => {
    localStorage.setItem("orvalin.diff.kind", '"changed"');
    localStorage.setItem("orvalin.diff.noSelf", "true");
    localStorage.setItem("orvalin.diff.onlySelf", "true");
  });
  h.calls.length = 0;
  w = await openWindow(main);
  assert.deepEqual(queries(), [{ since: seen, exclude_self: true }]);
  assert.equal(await w.getAttribute('.df-periods [data-period="seen"]', "title"), `Since journal #${seen}`);
  assert.equal(await w.isChecked(".df-noself"), true);
  assert.equal(await w.isChecked(".df-onlyself"), false);
  assert.equal(await w.getAttribute(".df-kinds .on", "data-kind"), "changed");
  assert.equal(await text(w, ".df-list"), "No changes in this period.");
  assert.equal(await w.isHidden(".df-note"), true);

  await query(w, () => w.uncheck(".df-noself"));
  assert.deepEqual(queries().at(-1), { since: seen });
  assert.deepEqual(await groups(w), [["R1 u1", ["# First, again"]]]);
  assert.match(await text(w, ".sw-count"), /^1 of 2 changes · Journal #/);
  await w.click('.df-kinds [data-kind=""]');
  assert.deepEqual(await groups(w), [["R2 u1", ["# More notes"]], ["R1 u1", ["# First, again"]]]);
  assert.equal(await row(w, "# More notes").getAttribute("class"), "df-row sw-hit kind-new");

  // A selected row stays selected across a query.
  await row(w, "# First, again").click();
  await query(w, () => w.click(".df-refresh"));
  assert.equal(await text(w, ".df-row.on .df-title"), "# First, again");
  assert.equal(await text(w, ".df-pos"), "2/2");

  // The last focused workspace window gets the rows; once it has gone,
  // the main window again.
  await main.click(".view-workspace .ws-new");
  await until(() => h.windows.has("ws-2"), "window 2");
  await h.page("ws-2").waitForSelector(".ws-window .view-workspace");
  await until(() => calls("shell:emit", "ws-2").some((c) => c.args.event === "orvalin:ws-focus"), "window 2's focus");
  await w.bringToFront();
  await row(w, "# More notes").dblclick();
  await until(() => emitted("orvalin:search-open").length === 1, "the opening");
  assert.equal(emitted("orvalin:search-open")[0].to, "ws-2");
  await until(async () => (await h.page("ws-2").inputValue(".view-workspace .realm-sel")) === "2", "window 2 at R2");
  await h.page("ws-2").close();
  await row(w, "# First, again").dblclick();
  await until(() => emitted("orvalin:search-open").length === 2, "the second opening");
  assert.equal(emitted("orvalin:search-open")[1].to, "main");
});

// A server in a bridge process of its own; the page's bridge connects to it
// as `user` (made here, with read and write on realms 1 and 2).
async function hosted(build, user = "bob") {
  const server = await Harness.bridge();
  servers.push(server);
  const dir = folder("server");
  await server.call("server_init", { dir, admin: "admin", password: "geheim123", names: [], serverName: "Changes" });
  await server.call("server_start", { dir, listen: "127.0.0.1:0" });
  const { addr } = await server.call("server_status");
  await server.call("realm_create", { realm: 0, name: "Small", long: "" });
  await server.call("realm_create", { realm: 0, name: "Big", long: "" });
  await server.call("anchor_new", { realm: 1, u: 1, text: "# Hello" });
  await server.call("user_add", { name: user, password: "geheim123", role: "user", kind: "human" });
  for (const realm of [1, 2]) await server.call("grant_set", { name: user, realm, read: true, write: true });
  await build(server);
  const base = folder("client");
  const { fingerprint } = await call("client_probe", { server: addr, base });
  const connDir = await call("client_trust", { server: addr, base, label: "Changes", fingerprint });
  const info = await call("client_connect", { server: addr, user, password: "geheim123", dir: connDir });
  return { server, addr, connDir, info };
}

// `count` anchors written by the server's own user in one import: one
// journal entry each.
async function manyAnchors(server, realm, count) {
  const file = folder("many.md");
  const lines = [];
  for (let i = 1; i <= count; i++) lines.push(`# N${i}\n`);
  writeFileSync(file, lines.join("\n"));
  const rules = { headings: [1], custom: [] };
  const report = await server.call("ladestation_test", { path: file, rules, realm, u: 1 });
  return server.call("ladestation_apply", { path: file, rules, realm, u: 1, sha256: report.sha256 });
}

test("more than 50,000 journal entries today: the window reads the first 50,000, records only those as seen, and the badge counts the rest", async () => {
  let made = null;
  const { info } = await hosted(async (server) => {
    const t0 = performance.now();
    const applied = await manyAnchors(server, 2, 50010);
    made = { ms: performance.now() - t0, last: applied.last_seq };
  });
  const head = info.journal_head;
  assert.equal(head, made.last);
  assert.ok(head > 50000, `a journal of ${head} entries`);
  process.stdout.write(`# ${head} journal entries, 50,010 of them written in ${(made.ms / 1000).toFixed(1)} s\n`);
  const key = `${info.local_dir}|bob`;
  const main = await openMain(info);
  // Nothing is subscribed: the workspace's bar stays disabled, its badge
  // counts all the same.
  const w = await h.open("diff", "#diff");
  await done(w, 6000);

  assert.deepEqual(queries(), [{ from_ms: midnight() }]);
  const note = await text(w, ".df-note");
  assert.ok(note.includes("Very many changes: only the first 50,000 journal entries of the period are included."), note);
  assert.ok(!note.includes("Offline"), note);
  assert.match(await text(w, ".sw-count"), /^[\d,]+ changes · Journal #1–50,000$/);
  // Drawn in chunks: the first screen, not 50,000 rows.
  const drawn = await w.locator(".df-row").count();
  assert.ok(drawn > 0 && drawn < 2000, `${drawn} rows drawn`);
  await w.evaluate(() => {
    const list = document.querySelector(".df-list");
    list.scrollTop = list.scrollHeight;
  });
  await until(async () => (await w.locator(".df-row").count()) > drawn, "the next chunk while scrolling");

  // Only what was read counts as seen; the badge counts the rest.
  assert.deepEqual(emitted("orvalin:diff-seen").map((e) => e.payload), [{ key, seq: 50000 }]);
  await until(() => h.settings.diffSeen?.[key] === 50000, "the main window to store 50,000", 3000);
  await until(() => calls("diff", "main").some((c) => c.args.query.since === 50000), "a count from 50,000", 3000);
  const rest = String(head - 50000);
  await until(async () => (await main.textContent(".view-workspace .diff-open .ws-badge")) === rest, `the badge to show ${rest}`, 3000);
});

test("results computed from a mirror carry the note: a client whose server has gone, and an offline session", async () => {
  const { server, addr, connDir, info } = await hosted(async () => {});
  await call("abo_set", { realm: 1, on: true });
  await call("sync_all", { fetchAll: false });
  const main = await openMain(info);
  const w = await openWindow(main);
  assert.equal(await text(w, ".df-note"), "No saved position yet – “today” applies.");
  assert.ok((await groups(w)).some(([label]) => label === "R1 u1"));

  await server.call("server_stop");
  await query(w, () => w.click(".df-refresh"));
  assert.equal(
    await text(w, ".df-note"),
    "Offline from the mirror: anything from before a realm was subscribed is missing; “new” is only an approximation. " +
      "No saved position yet – “today” applies.",
  );

  await call("session_close");
  await call("client_offline", { server: addr, user: "bob", dir: connDir });
  await query(w, () => w.click('.df-periods [data-period="today"]'));
  assert.equal(
    await text(w, ".df-note"),
    "Offline from the mirror: anything from before a realm was subscribed is missing; “new” is only an approximation.",
  );
});

test("without a session the list shows the error and nothing is recorded", async () => {
  await call("session_close");
  h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 } };
  const w = await h.open("diff", "#diff");
  await w.waitForSelector(".diff-window .df-list .sw-error");
  assert.ok((await text(w, ".df-list")).length > 0);
  assert.equal(await text(w, ".sw-count"), "");
  assert.deepEqual(await w.$$eval(".df-realm option", (os) => os.map((o) => o.textContent)), ["All realms"]);
  assert.deepEqual(emitted("orvalin:diff-seen"), []);
});
