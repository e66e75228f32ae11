// The server view on the built bundle in Chromium with the real back end
// (the command bridge): "no server here" for a single store and a mirror; a
// hosted server's cards with the loopback warning or the network address,
// the copy buttons, renaming with the name check, remote administration
// with its question and the box put back on failure, the body standing
// still while the store changes, and stopping; a failing status; and client
// and offline sessions against a server the test starts, renaming as an
// administrator with remote administration off and on, and read-only as a
// user or offline.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { CommandError, Harness, assetPath, recordToasts, settle, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
const tmp = mkdtempSync(join(tmpdir(), "orv-server-"));
const V = ".view-server";
const TLS = "Connection: TLS 1.3 with its own CA, no unencrypted fallback. Default port 49494.";
const NOT_HERE =
  "No server is running in this session. Start one from the start page (mode “Server”) – or without a user interface: orvalin_headless server run FOLDER";
const NAME_CHECK = "Please enter a server name (1–60 characters, no control characters).";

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
  h.dialogs.length = 0;
  const page = h.windows.get("main")?.page;
  if (page) await page.evaluate(() => window.app.currentSession() !== null && window.app.closeSession());
  h.calls.length = 0;
  h.dialogsShown.length = 0;
  await h.backend.call("server_stop").catch(() => {});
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

// The main window with the session `info`. The window is opened once and
// kept; `connections` opens it afresh with these saved connections.
async function openMain(info, connections = null) {
  let page = h.windows.get("main")?.page;
  if (page && connections !== null) {
    await page.close();
    page = null;
  }
  if (!page) {
    h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 }, connections: connections ?? [] };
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

// Shows the server view and waits until its body is drawn.
async function showServer(page) {
  await page.click('.nav-item[data-view="server"]');
  await page.waitForSelector(`${V}:not([hidden]) .server-body > .card`);
  await settle(h);
}


// The body's cards as [classes, text of its h2 or null].
const cards = (page) =>
  page.$$eval(`${V} .server-body > *`, (cs) => cs.map((c) => [c.className, c.querySelector("h2")?.textContent ?? null]));
// The key-value rows: [caption, value, copy button's value or null].
const kvs = (page) =>
  page.$$eval(`${V} .kv`, (rows) =>
    rows.map((r) => [r.querySelector("span").textContent, r.querySelector("code").textContent, r.querySelector(".copy")?.dataset.v ?? null]),
  );

const toasts = (page) => page.evaluate(() => window.toasts);
async function waitToast(page, kind, text, ms) {
  try {
    await until(async () => (await toasts(page)).some(([k, t, m]) => k === kind && t === text && m === ms), `toast ${kind} “${text}” ${ms}`);
  } catch (e) {
    e.message += "; shown: " + JSON.stringify(await toasts(page));
    throw e;
  }
}
const clearToasts = (page) => page.evaluate(() => (window.toasts.length = 0));

// Answers the next question and hands back its options once it was asked.
function answer(reply) {
  const shown = h.dialogsShown.length;
  h.dialogs.push(reply);
  return async () => {
    await until(() => h.dialogsShown.length > shown, "the question");
    return h.dialogsShown[shown].options;
  };
}

test("a single store and a mirror: no server here, with the TLS note and nothing else", async () => {
  const info = await call("local_open", { dir: folder("store"), create: true });
  const page = await openMain(info);
  await showServer(page);
  assert.equal(await page.textContent(`${V} h1`), "Server");
  assert.equal(await page.getAttribute(`${V} .page`, "class"), "page narrow-page server-page");
  assert.deepEqual(await cards(page), [["card server-none", null]]);
  assert.deepEqual(await page.$$eval(`${V} .server-none p`, (ps) => ps.map((p) => [p.className, p.textContent])), [
    ["dim", NOT_HERE],
    ["dim small tls-note", TLS],
  ]);
  assert.equal(await page.locator(`${V} .tls-note svg.icon`).count(), 1);
  assert.equal(calls("server_status").length, 1);

  await page.evaluate((s) => window.app.setSession({ ...s, mode: "mirror", archive: "3/2/2026" }), info);
  await page.waitForSelector(".view-workspace:not([hidden])");
  await showServer(page);
  assert.deepEqual(await cards(page), [["card server-none", null]]);
  assert.equal(calls("server_status").length, 2);
});

// A server hosted in the page's own bridge.
async function hostedHere(listen, serverName = "Cards") {
  const dir = folder("hosted");
  await call("server_init", { dir, admin: "admin", password: "geheim123", names: [], serverName });
  const info = await call("server_start", { dir, listen });
  return { dir, info, status: await call("server_status") };
}

test("a hosted server on the loopback address: its cards, copying, renaming with the name check, standing still until shown again", async () => {
  const { dir, info, status } = await hostedHere("127.0.0.1:0");
  await call("user_add", { name: "ann", password: "geheim123", role: "user", kind: "human" });
  await call("realm_create", { realm: 0, name: "Book", long: "" });
  const head = (await call("server_status")).journal_head;
  const page = await openMain(info);
  await showServer(page);

  assert.deepEqual(await cards(page), [
    ["card sname-card", "Server name"],
    ["card server-running", "Running"],
    ["card server-remote", "Remote administration"],
    ["card server-tls", "TLS"],
    ["card server-users", "Users (2)"],
  ]);
  // The name card.
  assert.equal(await page.inputValue(`${V} .sname-in`), "Cards");
  assert.deepEqual(await page.$eval(`${V} .sname-in`, (i) => [i.className, i.maxLength, i.placeholder]), [
    "sname-in grow",
    60,
    "e.g. Newsroom North – all clients see this name",
  ]);
  assert.equal(await page.textContent(`${V} .sname-save`), "Save name");
  assert.equal(await page.locator(`${V} .sname-hint`).count(), 0);
  // The running card: the dot, the stop button, the rows and the warning
  // instead of a network address.
  assert.equal(await page.locator(`${V} .server-running h2 > span.dot.mode-server`).count(), 1);
  assert.deepEqual(await page.$eval(`${V} .stop`, (b) => [b.className, b.textContent]), ["btn danger stop", "Stop server"]);
  assert.deepEqual(await kvs(page), [
    ["Address", status.addr, null],
    ["Database", dir, null],
    ["Journal position", String(head), null],
    ["CA file for the clients", status.ca_file, status.ca_file],
    ["CA fingerprint (SHA-256)", status.fingerprint, status.fingerprint],
  ]);
  assert.match(status.fingerprint, /^([0-9A-F]{2}:){31}[0-9A-F]{2}$/);
  assert.equal(
    await page.textContent(`${V} .server-running .local-only`),
    "Reachable from this computer only: the server listens on the loopback address and other computers are refused. For clients on the network, stop the server and restart it with 0.0.0.0:49494 (or an empty field).",
  );
  assert.equal(await page.textContent(`${V} .server-running .tls-note`), TLS);
  // Remote administration, off.
  assert.equal(await page.isChecked(`${V} .remote-admin`), false);
  assert.equal(await page.textContent(`${V} .server-remote label.check`), "Administrators may manage the server over the network");
  // The users with their roles.
  assert.equal(await page.textContent(`${V} .user-list`), "admin Administrator · ann User");
  assert.deepEqual(await page.$$eval(`${V} .user-list .tag`, (ts) => ts.map((t) => t.className)), ["tag role-admin", "tag role-user"]);

  // Copying puts the value on the clipboard; a refusal shows why.
  assert.equal(await page.getAttribute(`${V} .server-tls .copy >> nth=1`, "title"), "Copy");
  await page.click(`${V} .server-tls .copy >> nth=1`);
  await waitToast(page, "ok", "Copied", 1200);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), status.fingerprint);
  await page.evaluate(() => {
    window.writeText = navigator.clipboard.writeText;
    navigator.clipboard.writeText = () => Promise.reject(new Error("clipboard <i>refused</i>"));
  });
  await page.click(`${V} .server-tls .copy >> nth=0`);
  await waitToast(page, "error", "clipboard <i>refused</i>", 4500);
  await page.evaluate(() => (navigator.clipboard.writeText = window.writeText));
  await clearToasts(page);

  // Names the check refuses never reach the server (the longest one is put
  // into the field past its length limit).
  for (const typed of ["", "   ", "Bad\u0007name", "\u0085", "x".repeat(61)]) {
    await page.$eval(`${V} .sname-in`, (i, v) => (i.value = v), typed);
    await page.click(`${V} .sname-save`);
    await waitToast(page, "error", NAME_CHECK, 8000);
    await clearToasts(page);
  }
  assert.equal(calls("server_rename").length, 0);

  // A good name is trimmed and sent; the top bar and the card follow.
  await page.fill(`${V} .sname-in`, "  <i>North</i>  ");
  await page.click(`${V} .sname-save`);
  await waitToast(page, "ok", "Server renamed: <i>North</i>", 4000);
  assert.deepEqual(calls("server_rename").map((c) => c.args), [{ name: "<i>North</i>" }]);
  await until(async () => (await page.textContent(".topbar .mode-server:not(.mode-dot)")) === "<i>North</i>", "the top bar's name");
  assert.equal(await page.locator(".topbar i").count(), 0);
  await until(async () => (await page.inputValue(`${V} .sname-in`)) === "<i>North</i>", "the card drawn again");
  assert.equal((await call("server_status")).server_name, "<i>North</i>");
  // Enter in the field saves too.
  await page.fill(`${V} .sname-in`, "South");
  await page.press(`${V} .sname-in`, "Enter");
  await waitToast(page, "ok", "Server renamed: South", 4000);
  assert.equal((await call("server_status")).server_name, "South");

  // The body stands still while the store changes; showing it again reads anew.
  await settle(h);
  const shownHead = (await kvs(page))[2][1];
  const statusCalls = calls("server_status").length;
  await call("realm_create", { realm: 0, name: "Later", long: "" });
  await call("user_add", { name: "bob", password: "geheim123", role: "user", kind: "human" });
  const later = (await call("server_status")).journal_head;
  assert.ok(later > Number(shownHead));
  // The hosted session's watcher announces the change to the window.
  await until(() => h.backend.events.some((e) => e.event === "orvalin:changed" && e.payload?.head === later), "the change event");
  await until(async () => (await page.textContent(".status-journal")).includes(String(later)), "the status bar's journal position");
  await sleep(200);
  assert.equal((await kvs(page))[2][1], shownHead);
  assert.equal(await page.textContent(`${V} .server-users h2`), "Users (2)");
  assert.equal(calls("server_status").length, statusCalls);
  await page.click('.nav-item[data-view="workspace"]');
  await page.waitForSelector(".view-workspace:not([hidden])");
  await showServer(page);
  assert.equal((await kvs(page))[2][1], later.toLocaleString("en-US"));
  assert.equal(await page.textContent(`${V} .server-users h2`), "Users (3)");
});

test("remote administration: the question on switching on, none on switching off, the box put back when saving fails", async () => {
  const { info } = await hostedHere("127.0.0.1:0");
  const page = await openMain(info);
  await showServer(page);
  const box = `${V} .remote-admin`;

  // Declined: unchecked again, nothing sent.
  let asked = answer("cancel");
  await page.click(box);
  const question = await asked();
  assert.equal(
    question.text,
    "Switch on remote administration? Then every admin account can create accounts, grant rights, restore backups and change this setting from any client. Useful when the server runs without a screen or you want to maintain it from your desk.",
  );
  assert.deepEqual([question.kind, question.buttons], ["warning", { ok: "Switch on", cancel: "Cancel" }]);
  await until(async () => !(await page.isChecked(box)), "the box unchecked");
  await sleep(100);
  assert.equal(calls("server_remote_admin_set").length, 0);

  asked = answer("ok");
  await page.click(box);
  await asked();
  await waitToast(page, "ok", "Remote administration: on", 4000);
  assert.deepEqual(calls("server_remote_admin_set").map((c) => c.args), [{ on: true }]);
  assert.equal(await page.isChecked(box), true);
  assert.equal((await call("server_status")).remote_admin, true);

  // Switching off asks nothing.
  const questions = h.dialogsShown.length;
  await page.click(box);
  await waitToast(page, "ok", "Remote administration: off", 4000);
  assert.equal(h.dialogsShown.length, questions);
  assert.deepEqual(calls("server_remote_admin_set").at(-1).args, { on: false });
  assert.equal((await call("server_status")).remote_admin, false);

  // A failed save puts the box back, both ways.
  overrides.set("server_remote_admin_set", () => {
    throw new CommandError({ code: "IO", key: "IO.x", params: {}, message: "settings <b>not</b> written" });
  });
  asked = answer("ok");
  await page.click(box);
  await asked();
  await waitToast(page, "error", "settings <b>not</b> written", 8000);
  await until(async () => !(await page.isChecked(box)), "the box back off");
  overrides.delete("server_remote_admin_set");
  await call("server_remote_admin_set", { on: true });
  await page.click('.nav-item[data-view="workspace"]');
  await showServer(page);
  assert.equal(await page.isChecked(box), true);
  overrides.set("server_remote_admin_set", () => {
    throw new CommandError({ code: "IO", key: "IO.x", params: {}, message: "still not written" });
  });
  await page.click(box);
  await waitToast(page, "error", "still not written", 8000);
  await until(async () => await page.isChecked(box), "the box back on");
  assert.equal(await page.isEnabled(box), true);
  assert.equal((await call("server_status")).remote_admin, true);
});

test("stopping asks first; yes stops the server and ends the session", async () => {
  const { info } = await hostedHere("127.0.0.1:0");
  const page = await openMain(info);
  await showServer(page);

  let asked = answer("cancel");
  await page.click(`${V} .stop`);
  const question = await asked();
  assert.equal(question.text, "Stop the server? Connected clients won’t be able to work afterwards.");
  assert.deepEqual([question.kind, question.buttons], ["warning", { ok: "Stop server", cancel: "Cancel" }]);
  await sleep(100);
  assert.equal(calls("server_stop").length, 0);
  assert.equal((await call("server_status")).running, true);

  asked = answer("ok");
  await page.click(`${V} .stop`);
  await asked();
  await page.waitForSelector(".app.no-session .start");
  assert.equal(calls("server_stop").length, 1);
  assert.equal((await call("server_status")).running, false);
  assert.equal(await call("session_info"), null);
  assert.equal(await page.evaluate(() => window.app.currentSession()), null);
});

test("a server on every address shows its network address to copy; one without a name asks for one; a failing status shows its error", async () => {
  const { info, status } = await hostedHere("0.0.0.0:0");
  assert.equal(status.local_only, false);
  const page = await openMain(info);
  await showServer(page);
  const rows = await kvs(page);
  assert.equal(await page.locator(`${V} .local-only`).count(), 0);
  if (status.lan) {
    assert.deepEqual(rows.slice(0, 2), [
      ["Address", status.addr, null],
      ["Reachable on the network at", status.lan, status.lan],
    ]);
    await page.click(`${V} .server-running .copy`);
    await waitToast(page, "ok", "Copied", 1200);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), status.lan);
  } else {
    // No network interface here: neither the warning nor a network row.
    assert.deepEqual(rows.slice(0, 2).map((r) => r[0]), ["Address", "Database"]);
  }

  // A server without a name: the card asks for one.
  overrides.set("server_status", async () => ({ ...(await call("server_status")), server_name: null }));
  await page.click('.nav-item[data-view="workspace"]');
  await showServer(page);
  assert.deepEqual((await cards(page))[0], ["card sname-card sname-missing", "Server name"]);
  assert.equal(await page.textContent(`${V} .sname-hint`), "This server has no name yet – please give it one.");
  assert.equal(await page.inputValue(`${V} .sname-in`), "");

  // A failing status: one card with the error as text.
  overrides.set("server_status", () => {
    throw new CommandError({ code: "IO", key: "IO.x", params: {}, message: "<img src=x> no status" });
  });
  await page.click('.nav-item[data-view="workspace"]');
  await showServer(page);
  assert.deepEqual(await page.$$eval(`${V} .server-body > *`, (cs) => cs.map((c) => [c.className, c.textContent])), [
    ["card server-error", "<img src=x> no status"],
  ]);
  assert.equal(await page.locator(`${V} img`).count(), 0);
  overrides.clear();
  await call("server_stop");
});

// A server in its own bridge with a user "ann", and the page's back end
// connected to it as `user`.
async function remote(user) {
  const server = await Harness.bridge();
  servers.push(server);
  const dir = folder("server");
  await server.call("server_init", { dir, admin: "admin", password: "geheim123", names: [], serverName: "Remote" });
  await server.call("server_start", { dir, listen: "127.0.0.1:0" });
  await server.call("user_add", { name: "ann", password: "geheim123", role: "user", kind: "human" });
  const { addr, fingerprint } = await server.call("server_status");
  const base = folder("client");
  await call("client_probe", { server: addr, base });
  const connDir = await call("client_trust", { server: addr, base, label: "Remote", fingerprint });
  const info = await call("client_connect", { server: addr, user, password: "geheim123", dir: connDir });
  const conn = { label: "Remote", server: addr, user, dir: connDir, fingerprint, serverName: "Remote" };
  return { server, addr, connDir, info, conn };
}

test("a client administrator renames only with remote administration on; the top bar and the saved connection follow", async () => {
  const { server, info, conn } = await remote("admin");
  assert.equal(info.admin, true);
  const page = await openMain(info, [conn]);
  await showServer(page);
  assert.deepEqual(await cards(page), [
    ["card sname-card", "Server name"],
    ["card server-client", null],
  ]);
  assert.equal(await page.inputValue(`${V} .sname-in`), "Remote");
  assert.deepEqual(await page.$$eval(`${V} .server-client p`, (ps) => ps.map((p) => p.textContent)), [
    `Connected to ${info.target}. The server is managed on the server machine.`,
    TLS,
  ]);
  assert.equal(calls("server_status").length, 0);

  // Remote administration off: the server refuses, the name stays.
  const refusal = await call("server_rename", { name: "Elsewhere" }).catch((e) => e.error);
  assert.equal(refusal.key, "REMOTE_ADMIN_DISABLED.off");
  await page.fill(`${V} .sname-in`, "Elsewhere");
  await page.click(`${V} .sname-save`);
  await until(async () => (await toasts(page)).some(([k, , ms]) => k === "error" && ms === 8000), "the refusal");
  assert.equal((await toasts(page)).at(-1)[1], refusal.message);
  assert.equal((await server.call("server_status")).server_name, "Remote");
  assert.equal(await page.textContent(".topbar .mode-server:not(.mode-dot)"), "Remote");

  // On: renamed on the server, in the top bar and in the saved connection.
  await server.call("server_remote_admin_set", { on: true });
  await clearToasts(page);
  await page.click(`${V} .sname-save`);
  await waitToast(page, "ok", "Server renamed: Elsewhere", 4000);
  assert.equal((await server.call("server_status")).server_name, "Elsewhere");
  await until(async () => (await page.textContent(".topbar .mode-server:not(.mode-dot)")) === "Elsewhere", "the top bar's name");
  await until(() => h.settings.connections?.[0]?.serverName === "Elsewhere", "the saved connection's name");
  // The label was the old server name, so it follows.
  assert.deepEqual(h.settings.connections[0], { ...conn, serverName: "Elsewhere", label: "Elsewhere" });
  await until(async () => (await page.inputValue(`${V} .sname-in`)) === "Elsewhere", "the card drawn again");
});

test("a client user and an offline session see the name read-only", async () => {
  const { addr, connDir, info, conn } = await remote("ann");
  assert.equal(info.admin, false);
  const page = await openMain(info, [conn]);
  await showServer(page);
  assert.deepEqual(await cards(page), [
    ["card", "Server name"],
    ["card server-client", null],
  ]);
  assert.equal(await page.textContent(`${V} .server-body > .card b`), "Remote");
  assert.equal(await page.locator(`${V} input, ${V} .sname-save`).count(), 0);

  // A server without a name: no name card at all.
  await page.evaluate((s) => window.app.setSession({ ...s, server_name: null }), info);
  await showServer(page);
  assert.deepEqual(await cards(page), [["card server-client", null]]);

  // Offline the saved connection's name stands in, never editable.
  await call("session_close");
  const off = await call("client_offline", { server: addr, user: "ann", dir: connDir });
  await page.evaluate((s) => window.app.setSession(s), off);
  await page.waitForSelector(".view-workspace:not([hidden])");
  await showServer(page);
  assert.deepEqual(await cards(page), [
    ["card", "Server name"],
    ["card server-client", null],
  ]);
  assert.equal(await page.textContent(`${V} .server-body > .card b`), "Remote");
  assert.equal(await page.locator(`${V} input`).count(), 0);
  assert.equal(await page.textContent(`${V} .server-client p`), `Connected to ${addr}. The server is managed on the server machine.`);
  assert.equal(calls("server_status").length, 0);
});
