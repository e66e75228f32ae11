// The realms and u-lines views on the built bundle in Chromium with the real
// back end (the command bridge): creating realms and refusing bad numbers
// and names, names, emptying with the dry run's counts, opening; the
// u-lines of a realm; and client and offline sessions against a server the
// test starts: subscribing, the fallback when the server goes away during a
// creation, read-only u-lines offline, and the decisions about realms made
// offline.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { CommandError, Harness, assetPath, recordToasts, settle, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
const START = 100000000;
const tmp = mkdtempSync(join(tmpdir(), "orv-realms-"));

// Commands the test answers or holds itself: cmd → async (args) => value |
// Harness.PASS.
const overrides = new Map();
function handler(cmd, args) {
  const f = overrides.get(cmd);
  return f ? f(args) : Harness.PASS;
}

let h;
let eula;
// The server bridges of the running test; afterEach ends them.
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
  // The main window stays for the next test, which opens its own session.
  for (const label of [...h.windows.keys()]) if (label !== "main") await h.page(label).close();
  overrides.clear();
  h.calls.length = 0;
  h.dialogs.length = 0;
  h.dialogsShown.length = 0;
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
const changes = () => calls("shell:emit").filter((c) => c.args.event === "orvalin:changed").map((c) => c.args.payload);

// The main window, opened once: loading the bundle is the slow part. Each
// test hands it its own session, which mounts the views afresh.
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
  await settle(h);
  return page;
}

// A fresh single store that `build` fills before the page opens it.
async function single(build = async () => {}) {
  const info = await call("local_open", { dir: folder("store"), create: true });
  await build();
  return openMain(info);
}

async function show(page, id) {
  await page.click(`.nav-item[data-view="${id}"]`);
  await page.waitForSelector(`.view-${id}:not([hidden])`);
  await settle(h);
}

const toasts = (page) => page.evaluate(() => window.toasts);
async function waitToast(page, kind, text, ms) {
  try {
    await until(async () => (await toasts(page)).some(([k, t]) => k === kind && t === text), `toast ${kind} “${text}”`);
  } catch (e) {
    e.message += "; shown: " + JSON.stringify(await toasts(page));
    throw e;
  }
  if (ms !== undefined) assert.deepEqual((await toasts(page)).find(([k, t]) => k === kind && t === text), [kind, text, ms]);
}
const clearToasts = (page) => page.evaluate(() => (window.toasts.length = 0));

// The realm table's rows: [number, name, long, tag, tag class, actions].
function realmRows(page) {
  return page.$$eval(".view-realms .realm-row", (rows) =>
    rows.map((r) => [
      r.querySelector("code").textContent,
      r.querySelector(".realm-name > div").textContent,
      r.querySelector(".realm-long")?.textContent ?? null,
      r.querySelector(".tag").textContent + (r.querySelector(".realm-shadowed") ? " / " + r.querySelector(".realm-shadowed").textContent : ""),
      r.querySelector(".tag").className.replace(/^tag\s*/, ""),
      [...r.querySelectorAll(".realm-actions button")].map((b) => b.className.split(" ").at(-1)),
    ]),
  );
}

// The u-line table's rows: [u, short, long, anchors, disabled, actions].
function ubahnRows(page) {
  return page.$$eval(".view-ubahns .ubahn-row", (rows) =>
    rows.map((r) => [
      r.querySelector("code").textContent,
      r.querySelector(".ub-short").value,
      r.querySelector(".ub-long").value,
      r.querySelector(".ub-anchors").textContent,
      r.querySelector(".ub-short").disabled && r.querySelector(".ub-long").disabled,
      [...r.querySelectorAll(".ub-actions button")].map((b) => b.className.split(" ").at(-1)),
    ]),
  );
}

const realmRow = (n) => `.view-realms .realm-row[data-realm="${n}"]`;
const ubahnRow = (u) => `.view-ubahns .ubahn-row[data-u="${u}"]`;

// Answers the next question and hands back its text once it was asked.
function answer(reply) {
  const shown = h.dialogsShown.length;
  h.dialogs.push(reply);
  return async () => {
    await until(() => h.dialogsShown.length > shown, "the question");
    return h.dialogsShown[shown].options;
  };
}

const anchor = (realm, u, text) => call("anchor_new", { realm, u, text });

test("creating realms: empty number sends 0, bad numbers are refused before any command, the store's name check as a toast", async () => {
  const page = await single();
  await show(page, "realms");
  assert.equal(await page.textContent(".view-realms h1"), "Realms");
  assert.equal(await page.textContent(".view-realms .realms-table tbody"), "No realms yet.");
  assert.equal(await page.isHidden(".view-realms .local-realms"), true);
  assert.equal(await page.isVisible(".view-realms .create-realm"), true);
  assert.equal(await page.getAttribute(".view-realms .nr-id", "placeholder"), "automatic");

  // Negative, fractional and unreadable numbers never reach the back end.
  await page.fill(".view-realms .nr-short", "Book");
  for (const typed of ["-2", "1.5", "1e"]) {
    await page.fill(".view-realms .nr-id", "");
    await page.focus(".view-realms .nr-id");
    await page.keyboard.type(typed);
    await clearToasts(page);
    await page.click(".view-realms .nr-do");
    await waitToast(page, "error", "Number: whole number from 1, or empty", 4500);
  }
  assert.equal(calls("realm_create").length, 0);

  // A name with a control character: the store refuses it, the text stays.
  await page.fill(".view-realms .nr-id", "");
  await page.fill(".view-realms .nr-short", "Bo\u0007ok");
  await page.click(".view-realms .nr-do");
  await waitToast(page, "error", "Names cannot hold control characters (tab, line feed, …)", 10000);
  assert.equal(await page.inputValue(".view-realms .nr-short"), "Bo\u0007ok");
  assert.deepEqual(await call("realms"), []);

  // Empty number: 0 goes out, the number the store chose comes back.
  await page.fill(".view-realms .nr-short", "  Book ");
  await page.fill(".view-realms .nr-long", "The book");
  await page.click(".view-realms .nr-do");
  await waitToast(page, "ok", "Realm R1 created", 4500);
  assert.deepEqual(calls("realm_create").at(-1).args, { realm: 0, name: "Book", long: "The book" });
  await page.waitForSelector(realmRow(1));
  assert.deepEqual(await page.$$eval(".view-realms .create-realm input", (is) => is.map((i) => i.value)), ["", "", ""]);
  assert.equal(await page.textContent(".status-text"), "Realm R1 created");
  assert.deepEqual(changes().at(-1), { realm_list: true, realms: [], cells: [], head: 0, origin: "main" });

  await page.fill(".view-realms .nr-id", "5");
  await page.fill(".view-realms .nr-short", "Five");
  await page.click(".view-realms .nr-do");
  await waitToast(page, "ok", "Realm R5 created");
  await page.waitForSelector(realmRow(5));
  // A taken name names the store's refusal; nothing is added.
  await page.fill(".view-realms .nr-short", "book");
  await page.click(".view-realms .nr-do");
  await until(async () => (await toasts(page)).at(-1)[0] === "error", "the refusal");
  assert.equal((await call("realms")).length, 2);
  assert.deepEqual(await realmRows(page), [
    ["R1", "Book", "The book", "Server", "", ["open-realm", "rename", "realm-clear"]],
    ["R5", "Five", null, "Server", "", ["open-realm", "rename", "realm-clear"]],
  ]);
});

test("realm names, emptying with the dry run's counts, opening, and a mirror's read-only rows", async () => {
  const page = await single(async () => {
    await call("realm_create", { realm: 0, name: "Book", long: "" });
    await call("realm_create", { realm: 0, name: "Empty", long: "" });
    await anchor(1, 1, "# One");
    const two = (await anchor(1, 1, "# Two")).v;
    await call("version_new", { addr: { realm: 1, u: 1, v: two, lane: "NL" }, text: "# Two again" });
    await call("ubahn_create", { realm: 1, short: "Side", long: "" });
    await anchor(1, 2, "# Side");
  });
  await show(page, "realms");

  // The edit row toggles; saving names announces the realm list.
  await page.click(`${realmRow(1)} .rename`);
  assert.deepEqual(await page.$$eval(".view-realms .rename-row input", (is) => is.map((i) => [i.className, i.value, i.maxLength])), [
    ["rn-short", "Book", 24],
    ["rn-long", "", 200],
  ]);
  await page.click(`${realmRow(1)} .rename`);
  assert.equal(await page.locator(".view-realms .rename-row").count(), 0);
  await page.click(`${realmRow(1)} .rename`);
  await page.fill(".view-realms .rn-short", "Bad\u0001");
  await page.click(".view-realms .rn-save");
  await waitToast(page, "error", "Names cannot hold control characters (tab, line feed, …)", 8000);
  await page.fill(".view-realms .rn-short", "Buch");
  await page.fill(".view-realms .rn-long", "Das Buch");
  await page.click(".view-realms .rn-save");
  await waitToast(page, "ok", "Names saved.", 4000);
  assert.deepEqual(calls("realm_names").at(-1).args, { realm: 1, short: "Buch", long: "Das Buch" });
  assert.equal(changes().at(-1).realm_list, true);
  await until(async () => (await realmRows(page))[0][1] === "Buch", "the new name");
  assert.equal((await realmRows(page))[0][2], "Das Buch");
  assert.equal(await page.locator(".view-realms .rename-row").count(), 0);
  // A realm another window made shows once it tells.
  await call("realm_create", { realm: 0, name: "Third", long: "" });
  await h.emit("orvalin:changed", { realm_list: true, realms: [], cells: [], head: 0, origin: "ws-2" });
  await page.waitForSelector(realmRow(3));

  // An empty realm only informs.
  await page.click(`${realmRow(2)} .realm-clear`);
  await waitToast(page, "info", "Realm R2 is already empty.", 5000);
  assert.equal(h.dialogsShown.length, 0);
  assert.deepEqual(calls("content_delete").map((c) => c.args), [{ what: "realm", realm: 2, u: 0, anchor: 0, dryRun: true }]);

  const names = (await call("ubahns", { realm: 1 })).map((r) => r.short);
  // The question states the counts; cancel deletes nothing.
  let asked = answer("cancel");
  await page.click(`${realmRow(1)} .realm-clear`);
  const question = await asked();
  assert.equal(
    question.text,
    "Empty realm R1 “Buch”?\n\nAll 2 U-lines with 3 anchors in total (4 entries) will be emptied. Realm and names stay. This cannot be undone.",
  );
  assert.deepEqual([question.kind, question.buttons.ok], ["warning", "Empty"]);
  await sleep(100);
  assert.equal(calls("content_delete").filter((c) => !c.args.dryRun).length, 0);
  assert.equal((await call("anchors", { realm: 1, u: 1 })).length, 3);

  asked = answer("ok");
  await page.click(`${realmRow(1)} .realm-clear`);
  await asked();
  await waitToast(page, "ok", "Realm R1 emptied.", 6000);
  assert.deepEqual(calls("content_delete").at(-1).args, { what: "realm", realm: 1, u: 0, anchor: 0, dryRun: false });
  assert.deepEqual((await call("anchors", { realm: 1, u: 1 })).length + (await call("anchors", { realm: 1, u: 2 })).length, 0);
  assert.deepEqual(changes().at(-1).cells, [
    { realm: 1, u: 1, v: START, lane: "NL" },
    { realm: 1, u: 2, v: START, lane: "NL" },
  ]);
  assert.equal(changes().at(-1).realm_list, true);
  // The names stay.
  assert.deepEqual((await call("ubahns", { realm: 1 })).map((r) => r.short), names);
  assert.equal((await call("realms"))[0].name, "Buch");

  // Open: the workspace at the realm's first u-line.
  await page.click(`${realmRow(2)} .open-realm`);
  await page.waitForSelector(".view-workspace:not([hidden])");
  await until(() => h.settings.last?.realm === 2, "the position stored");
  assert.deepEqual(h.settings.last, { realm: 2, u: 1, v: START });

  // A mirror: nothing to create, rename or empty.
  const info = await call("session_info");
  await page.evaluate((s) => window.app.setSession({ ...s, mode: "mirror" }), info);
  await show(page, "realms");
  assert.equal(await page.isHidden(".view-realms .create-realm"), true);
  assert.deepEqual((await realmRows(page)).map((r) => r[5]), [["open-realm"], ["open-realm"], ["open-realm"]]);
});

test("u-lines in a single store: the realm from the last address, choosing, names, creating, emptying, opening, others' changes", async () => {
  const page = await single(async () => {
    await call("realm_create", { realm: 0, name: "Book", long: "The whole book" });
    await call("realm_create", { realm: 0, name: "Notes", long: "" });
    await call("ubahn_names", { realm: 1, u: 1, short: "Main", long: "Main line" });
    await anchor(1, 1, "# One");
    await anchor(1, 1, "# Two");
    await call("ubahn_create", { realm: 1, short: "Side", long: "" });
  });
  // The workspace moved to realm 2 last.
  await page.selectOption(".view-workspace .realm-sel", "2");
  await until(() => h.settings.last?.realm === 2, "the position stored");
  await show(page, "ubahns");
  assert.equal(await page.textContent(".view-ubahns h1"), "U-lines");
  assert.deepEqual(await page.$$eval(".view-ubahns .ub-realm option", (os) => os.map((o) => [o.value, o.textContent, o.title])), [
    ["1", "R1 · Book", "The whole book"],
    ["2", "R2 · Notes", "Notes"],
  ]);
  assert.equal(await page.inputValue(".view-ubahns .ub-realm"), "2");
  assert.equal(await page.isHidden(".view-ubahns .ub-offline"), true);

  await page.selectOption(".view-ubahns .ub-realm", "1");
  await until(async () => (await ubahnRows(page)).length === 2, "realm 1's u-lines");
  assert.deepEqual(await ubahnRows(page), [
    ["U1", "Main", "Main line", "2", false, ["ub-save", "ub-open", "ub-clear"]],
    ["U2", "Side", "", "0", false, ["ub-save", "ub-open", "ub-clear"]],
  ]);
  assert.equal(await page.textContent(".view-ubahns .ub-next"), "(will probably be U3)");
  assert.equal(await page.getAttribute(`${ubahnRow(2)} .ub-long`, "placeholder"), null);
  // The choice holds while the view is shown; a new visit takes the last address again.
  await page.evaluate(() => window.app.showView("ubahns"));
  await settle(h);
  assert.equal(await page.inputValue(".view-ubahns .ub-realm"), "1");
  await show(page, "realms");
  await show(page, "ubahns");
  assert.equal(await page.inputValue(".view-ubahns .ub-realm"), "2");
  await page.selectOption(".view-ubahns .ub-realm", "1");
  await until(async () => (await ubahnRows(page)).length === 2, "realm 1's u-lines");

  // Names: the store's refusal, then saved and announced as the head's change.
  await page.fill(`${ubahnRow(2)} .ub-short`, "Main");
  await page.click(`${ubahnRow(2)} .ub-save`);
  await until(async () => (await toasts(page)).some(([k, , ms]) => k === "error" && ms === 8000), "the refusal");
  await page.fill(`${ubahnRow(2)} .ub-short`, "Seite");
  await page.fill(`${ubahnRow(2)} .ub-long`, "Side line");
  await page.click(`${ubahnRow(2)} .ub-save`);
  await waitToast(page, "ok", "Names saved.", 4000);
  assert.deepEqual(calls("ubahn_names").map((c) => c.args).at(-1), { realm: 1, u: 2, short: "Seite", long: "Side line" });
  assert.deepEqual(changes().at(-1).cells, [{ realm: 1, u: 2, v: 2, lane: "NL" }]);
  assert.equal((await call("ubahns", { realm: 1 }))[1].long, "Side line");

  // Create: the server's number; the inputs empty again.
  await page.fill(".view-ubahns .nu-short", "Neu");
  await page.click(".view-ubahns .nu-do");
  await waitToast(page, "ok", "U3 created.", 5000);
  assert.deepEqual(calls("ubahn_create").at(-1).args, { realm: 1, short: "Neu", long: "" });
  assert.deepEqual(changes().at(-1).cells, [{ realm: 1, u: 3, v: 2, lane: "NL" }]);
  await page.waitForSelector(ubahnRow(3));
  assert.equal(await page.inputValue(".view-ubahns .nu-short"), "");
  assert.equal(await page.textContent(".view-ubahns .ub-next"), "(will probably be U4)");

  // Empty: without anchors only the note; with anchors the counts.
  await page.click(`${ubahnRow(3)} .ub-clear`);
  await waitToast(page, "info", "U-line U3 is already empty.", 5000);
  assert.equal(h.dialogsShown.length, 0);
  const asked = answer("ok");
  await page.fill(`${ubahnRow(1)} .ub-short`, "Typed");
  await page.click(`${ubahnRow(1)} .ub-clear`);
  const question = await asked();
  assert.equal(
    question.text,
    "Empty U-line U1 “Typed”?\n\n2 anchors with 2 entries will be deleted. Afterwards it is empty, as if nothing had ever been there – numbering starts at 1 again. The name stays. This cannot be undone.",
  );
  await waitToast(page, "ok", "U-line U1 emptied.", 6000);
  assert.deepEqual(calls("content_delete").at(-1).args, { what: "ubahn", realm: 1, u: 1, anchor: 0, dryRun: false });
  assert.deepEqual(changes().at(-1), { realm_list: true, realms: [], cells: [{ realm: 1, u: 1, v: START, lane: "NL" }], head: 0, origin: "main" });
  assert.deepEqual(await call("anchors", { realm: 1, u: 1 }), []);
  await until(async () => (await ubahnRows(page))[0][1] === "Main", "the list read again");

  // Another window's change of a head in this realm reloads; one elsewhere does not.
  await call("ubahn_names", { realm: 1, u: 3, short: "Third", long: "" });
  await page.$eval(ubahnRow(3), (r) => (r.dataset.mark = "drawn before"));
  await h.emit("orvalin:changed", { realm_list: false, realms: [], cells: [{ realm: 2, u: 1, v: 2, lane: "NL" }], head: 0, origin: "ws-2" });
  await h.emit("orvalin:changed", { realm_list: false, realms: [], cells: [{ realm: 1, u: 3, v: START, lane: "NL" }], head: 0, origin: "ws-2" });
  await settle(h);
  assert.equal(await page.$eval(ubahnRow(3), (r) => r.dataset.mark), "drawn before");
  assert.equal((await ubahnRows(page))[2][1], "Neu");
  await h.emit("orvalin:changed", { realm_list: false, realms: [], cells: [{ realm: 1, u: 3, v: 2, lane: "NL" }], head: 0, origin: "ws-2" });
  await until(async () => (await ubahnRows(page))[2][1] === "Third", "the other window's name");

  // A list that fails shows why in the table.
  overrides.set("ubahns", () => {
    throw new CommandError({ code: "PERMISSION_DENIED", key: "PERMISSION_DENIED", message: "", params: {} });
  });
  await page.selectOption(".view-ubahns .ub-realm", "2");
  await until(async () => (await page.textContent(".view-ubahns .ubahns-table tbody")) === "Permission missing (administrator or access to the realm)", "the failure");
  overrides.clear();
  await page.selectOption(".view-ubahns .ub-realm", "1");
  await page.waitForSelector(ubahnRow(3));

  // Open: the workspace at the u-line's start.
  await page.click(`${ubahnRow(2)} .ub-open`);
  await page.waitForSelector(".view-workspace:not([hidden])");
  await until(() => h.settings.last?.u === 2, "the position stored");
  assert.deepEqual(h.settings.last, { realm: 1, u: 2, v: START });

  // A mirror: inputs disabled, only opening.
  const info = await call("session_info");
  await page.evaluate((s) => window.app.setSession({ ...s, mode: "mirror", archive: "3/2/2026" }), info);
  await show(page, "ubahns");
  assert.deepEqual((await ubahnRows(page)).map((r) => [r[4], r[5]]), [[true, ["ub-open"]], [true, ["ub-open"]], [true, ["ub-open"]]]);
  assert.equal(await page.isHidden(".view-ubahns .ub-create"), true);
  assert.equal(await page.isHidden(".view-ubahns .ub-offline"), true);
});

// ---- against a real server ----

// A hosted server in its own bridge that `build` fills, and the page's
// back end connected to it as admin.
async function hosted(build = async () => {}) {
  const server = await Harness.bridge();
  servers.push(server);
  const dir = folder("server");
  await server.call("server_init", { dir, admin: "admin", password: "geheim123", names: [], serverName: "Realms" });
  await server.call("server_start", { dir, listen: "127.0.0.1:0" });
  const { addr } = await server.call("server_status");
  await build(server);
  const base = folder("client");
  const { fingerprint } = await call("client_probe", { server: addr, base });
  const connDir = await call("client_trust", { server: addr, base, label: "Realms", fingerprint });
  const info = await call("client_connect", { server: addr, user: "admin", password: "geheim123", dir: connDir });
  return { server, addr, connDir, info };
}

test("client and offline: subscribing, creating on the server, the fallback when the server goes away, offline realms and read-only u-lines", async () => {
  const { server, info } = await hosted(async (s) => {
    await s.call("realm_create", { realm: 0, name: "Book", long: "The book" });
    await s.call("realm_create", { realm: 0, name: "Other", long: "" });
    await s.call("realm_create", { realm: 0, name: "Spare", long: "" });
  });
  await call("abo_set", { realm: 1, on: true });
  const page = await openMain(info);
  await show(page, "realms");
  assert.deepEqual(await realmRows(page), [
    ["R1", "Book", "The book", "Server", "", ["open-realm", "rename", "realm-clear"]],
    ["R2", "Other", null, "Server", "", ["abo-open", "rename", "realm-clear"]],
    ["R3", "Spare", null, "Server", "", ["abo-open", "rename", "realm-clear"]],
  ]);
  assert.equal(await page.isHidden(".view-realms .local-realms"), true);

  // On the server, with the number it chose.
  await page.fill(".view-realms .nr-short", "Vier");
  await page.click(".view-realms .nr-do");
  await waitToast(page, "ok", "Realm R4 created on the server", 4500);
  assert.deepEqual(calls("realm_create").at(-1).args, { realm: 0, name: "Vier", long: "" });
  assert.deepEqual((await server.call("realms")).map((r) => r.name), ["Book", "Other", "Spare", "Vier"]);

  await page.click(`${realmRow(2)} .abo-open`);
  await waitToast(page, "ok", "Subscribed to R2 – the content is now in your mirror.", 5000);
  assert.deepEqual(calls("abo_set").at(-1).args, { realm: 2, on: true });
  await page.waitForSelector(".view-workspace:not([hidden])");
  await until(() => h.settings.last?.realm === 2, "the position stored");

  // The server stops while the realm is being created: made locally, and
  // the window works offline from then on.
  overrides.set("realm_create", async () => {
    await server.call("server_stop");
    return Harness.PASS;
  });
  await show(page, "realms");
  await page.fill(".view-realms .nr-id", "9");
  await page.fill(".view-realms .nr-short", "Flucht");
  await page.click(".view-realms .nr-do");
  await waitToast(page, "info", "The connection to the server was lost: realm R9 was created locally. You are now working offline.", 12000);
  await until(async () => (await page.textContent(".mode-name")) === "Server · offline", "the offline session");
  await page.waitForSelector(".view-workspace:not([hidden])");
  assert.equal((await call("session_info")).mode, "offline");
  overrides.clear();

  await show(page, "realms");
  const local = ".view-realms .local-realm[data-realm='9']";
  await page.waitForSelector(local);
  assert.equal(await page.isVisible(".view-realms .local-realms"), true);
  assert.deepEqual(
    await page.$eval(local, (e) => [
      e.querySelector("code").textContent,
      e.querySelector("b").textContent,
      e.querySelector(".tag").textContent,
      e.querySelector(".lr-wait")?.textContent,
      e.querySelector(".lr-id").value,
      e.querySelector(".lr-name").value,
      [...e.querySelectorAll("button")].map((b) => b.className.split(" ").at(-1)),
    ]),
    ["R9", "Flucht", "Local – not yet sent", "waiting for the next sync", "9", "Flucht", ["accept", "keep", "drop"]],
  );
  assert.deepEqual((await realmRows(page)).at(-1), ["R9", "Flucht", null, "Local – not yet sent", "place-local", ["open-realm", "rename"]]);

  // Offline a new realm stays local; a server realm can be subscribed for later.
  await page.fill(".view-realms .nr-short", "Offline");
  await page.click(".view-realms .nr-do");
  await until(async () => (await toasts(page)).some(([, t]) => t.startsWith("No connection")), "the local creation");
  const made = (await call("realms")).find((r) => r.name === "Offline");
  assert.equal(made.place, "local");
  await waitToast(page, "info", `No connection to the server: realm R${made.realm} is created locally for now and checked at the next sync.`, 9000);

  // u-lines: a realm made offline is editable, a subscribed server realm
  // read-only with the note; unsubscribed ones are not offered.
  await show(page, "ubahns");
  assert.deepEqual(
    await page.$$eval(".view-ubahns .ub-realm option", (os) => os.map((o) => o.value)),
    ["1", "2", "4", String(made.realm), "9"].sort((a, b) => a - b),
  );
  await page.selectOption(".view-ubahns .ub-realm", "9");
  await until(async () => await page.isVisible(".view-ubahns .ub-create"), "the create card");
  assert.equal(await page.isHidden(".view-ubahns .ub-offline"), true);
  await page.fill(".view-ubahns .nu-short", "Lokal");
  await page.click(".view-ubahns .nu-do");
  await waitToast(page, "ok", "U2 created.", 5000);
  await page.waitForSelector(ubahnRow(2));
  assert.deepEqual((await ubahnRows(page))[1], ["U2", "Lokal", "", "0", false, ["ub-save", "ub-open", "ub-clear"]]);

  await page.selectOption(".view-ubahns .ub-realm", "1");
  await until(async () => await page.isVisible(".view-ubahns .ub-offline"), "the offline note");
  assert.equal(await page.textContent(".view-ubahns .ub-offline"), "Without a connection, u-lines of server realms can’t be created or renamed.");
  assert.equal(await page.isHidden(".view-ubahns .ub-create"), true);
  assert.deepEqual((await ubahnRows(page)).map((r) => [r[0], r[4], r[5]]), [["U1", true, ["ub-open"]]]);

  await show(page, "realms");
  await page.click(`${realmRow(3)} .abo-open`);
  await waitToast(page, "ok", "Subscribed to R3 – the content will be fetched the next time you connect.", 5000);
});

test("realms made offline: a server proposal prefilled, accept, keep, ask again and discard; the realm it hides", async () => {
  const { server, addr, connDir } = await hosted(async (s) => {
    await s.call("realm_create", { realm: 0, name: "Book", long: "" });
  });
  // Offline, realm 7 is made here while someone takes 7 on the server;
  // the sync that follows turns it into a proposal.
  await call("session_close");
  await call("client_offline", { server: addr, user: "admin", dir: connDir });
  await call("realm_create", { realm: 7, name: "Loc", long: "" });
  await server.call("realm_create", { realm: 7, name: "Taken", long: "" });
  const info = await call("client_reconnect");
  const sync = await call("sync_all", { fetchAll: false });
  const proposal = sync.realms_proposed[0];
  assert.deepEqual([proposal.realm, proposal.state, proposal.suggest_realm, proposal.suggest_name], [7, "proposal", 8, "Loc"]);

  const page = await openMain(info);
  await until(async () => (await page.textContent(".status-sync")).includes("1 realm proposal open"), "the proposal in the status bar");
  await show(page, "realms");
  const entry = ".view-realms .local-realm";
  const seen = () =>
    page.$$eval(entry, (es) =>
      es.map((e) => [
        e.querySelector("code").textContent,
        e.querySelector(".tag").textContent,
        e.querySelector(".lr-wait") !== null,
        e.querySelector(".lr-message")?.textContent ?? null,
        e.querySelector(".lr-id").value,
        e.querySelector(".lr-name").value,
        [...e.querySelectorAll("button")].map((b) => b.className.split(" ").at(-1)),
      ]),
    );
  assert.deepEqual(await seen(), [["R7", "Server proposal", false, proposal.message.message, "8", "Loc", ["accept", "keep", "drop"]]]);
  assert.equal(await page.$eval(`${entry} .tag`, (t) => t.className), "tag place-proposal");
  // The server's realm 7 is hidden by the local one and offers nothing.
  assert.deepEqual(
    (await realmRows(page)).map((r) => [r[0], r[1], r[3], r[5]]),
    [
      ["R1", "Book", "Server", ["abo-open", "rename", "realm-clear"]],
      ["R7", "Loc", "Server proposal", ["open-realm", "rename"]],
      ["R7", "Taken", "Server / hidden by your local realm R7", []],
    ],
  );

  // A bad number is refused before any command; a taken one by the back end.
  await page.fill(`${entry} .lr-id`, "-1");
  await page.click(`${entry} .accept`);
  await waitToast(page, "error", "Number: whole number from 1, or empty");
  assert.equal(calls("local_realm_accept").length, 0);
  await page.fill(`${entry} .lr-id`, "1");
  await page.click(`${entry} .accept`);
  await until(async () => (await toasts(page)).some(([k, , ms]) => k === "error" && ms === 10000), "the refusal");
  assert.equal((await call("realms")).find((r) => r.place === "local").realm, 7);

  // Accept the proposal as it was filled in.
  await show(page, "realms");
  await page.click(`${entry} .accept`);
  await waitToast(page, "ok", "R8 “Loc” will be sent at the next sync.", 6000);
  assert.deepEqual(calls("local_realm_accept").at(-1).args, { realm: 7, newRealm: 8, newName: "Loc" });
  await until(async () => (await seen())[0]?.[0] === "R8", "the renumbered realm");
  assert.deepEqual(await seen(), [["R8", "Local – not yet sent", true, null, "8", "Loc", ["accept", "keep", "drop"]]]);
  await until(async () => !(await page.textContent(".status-sync")).includes("proposal"), "the status without the proposal");

  // Keep it local only (the button is busy while the call runs), then ask again.
  let release;
  const gate = new Promise((r) => (release = r));
  overrides.set("local_realm_state", async () => {
    await gate;
    return Harness.PASS;
  });
  await page.click(`${entry} .keep`);
  await until(() => calls("local_realm_state").length === 1, "local_realm_state");
  assert.deepEqual(await page.$eval(`${entry} .keep`, (b) => [b.disabled, b.classList.contains("busy")]), [true, true]);
  release();
  await waitToast(page, "ok", "R8 stays local only and will no longer be reported.");
  assert.deepEqual(calls("local_realm_state").at(-1).args, { realm: 8, keep: true });
  await until(async () => (await seen())[0][1] === "Local only", "local only");
  assert.deepEqual((await seen())[0].slice(2), [false, null, "8", "Loc", ["accept", "retry", "drop"]]);
  overrides.clear();
  await page.click(`${entry} .retry`);
  await waitToast(page, "ok", "R8 will be requested from the server again at the next sync.");
  assert.deepEqual(calls("local_realm_state").at(-1).args, { realm: 8, keep: false });
  await until(async () => (await seen())[0][1] === "Local – not yet sent", "pending again");

  // Discard asks first; cancel keeps it.
  let asked = answer("cancel");
  await page.click(`${entry} .drop`);
  const question = await asked();
  assert.equal(question.text, "Discard local realm R8 “Loc” with all its local content? This can’t be undone.");
  assert.deepEqual([question.kind, question.buttons], ["warning", { ok: "Discard", cancel: "Cancel" }]);
  await sleep(100);
  assert.equal(calls("local_realm_drop").length, 0);
  asked = answer("ok");
  await page.click(`${entry} .drop`);
  await asked();
  await waitToast(page, "ok", "Local realm R8 discarded.");
  assert.deepEqual(calls("local_realm_drop").at(-1).args, { realm: 8 });
  await until(async () => await page.isHidden(".view-realms .local-realms"), "the card to hide");
  assert.deepEqual((await realmRows(page)).map((r) => [r[0], r[1], r[5]]), [
    ["R1", "Book", ["abo-open", "rename", "realm-clear"]],
    ["R7", "Taken", ["abo-open", "rename", "realm-clear"]],
  ]);
});
