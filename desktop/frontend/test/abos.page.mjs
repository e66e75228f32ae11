// The subscriptions view on the built bundle in Chromium with the real back
// end (the command bridge) and a server the test starts: subscribing online
// and offline with the pending note until the next connection, unsubscribing
// with its question and the mirror purged, a realm created on the server
// appearing while the view is shown, an empty server, and failures of the
// list and of a change.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { CommandError, Harness, assetPath, recordToasts, settle, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
const tmp = mkdtempSync(join(tmpdir(), "orv-abos-"));
const V = ".view-abos";
const PENDING = "will be fetched the next time you connect";

// Commands the test answers or holds itself: cmd → async (args) => value |
// Harness.PASS.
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
  await h.backend.call("session_close").catch(() => {});
  await Promise.all(servers.map((s) => s.close()));
  servers = [];
  h.calls.length = 0;
  h.dialogsShown.length = 0;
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

async function showAbos(page) {
  const before = calls("abos").length;
  await page.click('.nav-item[data-view="abos"]');
  await page.waitForSelector(`${V}:not([hidden])`);
  await until(() => calls("abos").length > before, "the list request");
  await settle(h);
}


// The rows: [number, name, checked, note] or [text, colspan] for a note row.
const rows = (page) =>
  page.$$eval(`${V} tbody tr`, (trs) =>
    trs.map((tr) => {
      const cells = [...tr.querySelectorAll("td")];
      if (cells.length === 1) return [cells[0].textContent, cells[0].colSpan];
      return [cells[0].querySelector("code").textContent, cells[1].textContent, cells[2].querySelector("input.abo").checked, cells[3].textContent];
    }),
  );
const box = (realm) => `${V} tr[data-realm="${realm}"] input.abo`;

const toasts = (page) => page.evaluate(() => window.toasts);
async function waitToast(page, kind, text, ms) {
  try {
    await until(async () => (await toasts(page)).some(([k, t, m]) => k === kind && t === text && m === ms), `toast ${kind} “${text}” ${ms}`);
  } catch (e) {
    e.message += "; shown: " + JSON.stringify(await toasts(page));
    throw e;
  }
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

// A server in its own bridge that `build` fills, and the page's back end
// connected to it as admin.
async function hosted(build = async () => {}) {
  const server = await Harness.bridge();
  servers.push(server);
  const dir = folder("server");
  await server.call("server_init", { dir, admin: "admin", password: "geheim123", names: [], serverName: "Abos" });
  await server.call("server_start", { dir, listen: "127.0.0.1:0" });
  const { addr } = await server.call("server_status");
  await build(server);
  const base = folder("client");
  const { fingerprint } = await call("client_probe", { server: addr, base });
  const connDir = await call("client_trust", { server: addr, base, label: "Abos", fingerprint });
  const info = await call("client_connect", { server: addr, user: "admin", password: "geheim123", dir: connDir });
  return { server, addr, connDir, info };
}

// The anchors of a realm's first u-Bahn as the session reads them; offline
// that is the mirror's content.
const texts = async (realm) => (await call("anchors", { realm, u: 1 })).map((a) => a.nl);

// The session offline on the same folder, shown in the window.
async function goOffline(page, addr, connDir) {
  await call("session_close");
  const info = await call("client_offline", { server: addr, user: "admin", dir: connDir });
  await openMain(info);
  return info;
}

test("subscribing and unsubscribing online and offline: the question, the mirror filled and purged, the pending note until the next connection", async () => {
  const { addr, connDir, info } = await hosted(async (s) => {
    await s.call("realm_create", { realm: 0, name: "Book", long: "" });
    await s.call("realm_create", { realm: 0, name: "<b>Two</b>", long: "" });
    await s.call("anchor_new", { realm: 1, u: 1, text: "# one" });
    await s.call("anchor_new", { realm: 2, u: 1, text: "# two" });
  });
  const page = await openMain(info);
  await showAbos(page);
  assert.equal(await page.textContent(`${V} h1`), "Subscriptions");
  assert.equal(await page.isHidden(`${V} .abos-offline`), true);
  assert.deepEqual(await page.$$eval(`${V} thead th`, (ths) => ths.map((th) => th.textContent)), ["Number", "Name", "Subscribed", ""]);
  assert.deepEqual(await rows(page), [
    ["R1", "Book", false, ""],
    ["R2", "<b>Two</b>", false, ""],
  ]);
  assert.equal(await page.locator(`${V} tbody b`).count(), 0);
  assert.deepEqual(await page.$eval(box(2), (b) => [b.dataset.id, b.dataset.name, b.closest("label").className]), ["2", "<b>Two</b>", "check"]);

  // Subscribing: the box waits for the command, the mirror gets the content.
  let release;
  const gate = new Promise((r) => (release = r));
  overrides.set("abo_set", async () => {
    await gate;
    return Harness.PASS;
  });
  await page.click(box(1));
  await until(() => calls("abo_set").length === 1, "abo_set");
  assert.equal(await page.isDisabled(box(1)), true);
  const counted = calls("local_count").length;
  release();
  overrides.clear();
  await waitToast(page, "ok", "Subscribed to R1 – the content is now in your mirror.", 5000);
  assert.deepEqual(calls("abo_set")[0].args, { realm: 1, on: true });
  await until(async () => (await rows(page))[0][2] === true && (await page.isEnabled(box(1))), "the row subscribed");
  await until(() => calls("local_count").length > counted, "the status bar redrawn");
  await page.click(box(2));
  await waitToast(page, "ok", "Subscribed to R2 – the content is now in your mirror.", 5000);
  await settle(h);
  assert.deepEqual(await rows(page), [
    ["R1", "Book", true, ""],
    ["R2", "<b>Two</b>", true, ""],
  ]);

  // Unsubscribing asks; declined, the box stays checked and nothing is sent.
  let asked = answer("cancel");
  await page.click(box(2));
  const question = await asked();
  assert.equal(question.text, "Unsubscribe from R2 “<b>Two</b>”? The content will be removed from your local mirror (everything stays on the server).");
  assert.deepEqual([question.kind, question.buttons], ["warning", { ok: "Unsubscribe", cancel: "Cancel" }]);
  await until(async () => await page.isChecked(box(2)), "the box checked again");
  await sleep(100);
  assert.equal(calls("abo_set").length, 2);
  asked = answer("ok");
  await page.click(box(2));
  await asked();
  await waitToast(page, "ok", "Unsubscribed from R2 – the content was removed from your mirror.", 5000);
  assert.deepEqual(calls("abo_set").at(-1).args, { realm: 2, on: false });
  await until(async () => (await rows(page))[1][2] === false, "the row unsubscribed");

  // Offline the mirror holds the subscribed realm only.
  await goOffline(page, addr, connDir);
  assert.deepEqual(await texts(1), ["# one"]);
  assert.deepEqual(await texts(2), []);
  await showAbos(page);
  assert.equal(await page.isVisible(`${V} .abos-offline`), true);
  assert.equal(await page.textContent(`${V} .abos-offline`), "Offline: new subscriptions will be fetched the next time you connect.");

  // Subscribing offline promises the next connection, and the row says so.
  await page.click(box(2));
  await waitToast(page, "ok", "Subscribed to R2 – the content will be fetched the next time you connect.", 5000);
  await until(async () => (await rows(page))[1][3] === PENDING, "the pending note");
  assert.deepEqual(await rows(page), [
    ["R1", "Book", true, ""],
    ["R2", "<b>Two</b>", true, PENDING],
  ]);
  // Unsubscribing offline purges the mirror too.
  asked = answer("ok");
  await page.click(box(1));
  await asked();
  await waitToast(page, "ok", "Unsubscribed from R1 – the content was removed from your mirror.", 5000);
  assert.deepEqual(await texts(1), []);

  // The next connection fetches what was promised.
  const back = await call("client_reconnect");
  assert.equal(back.mode, "client");
  await openMain(back);
  await showAbos(page);
  assert.equal(await page.isHidden(`${V} .abos-offline`), true);
  assert.deepEqual(await rows(page), [
    ["R1", "Book", false, ""],
    ["R2", "<b>Two</b>", true, ""],
  ]);
  await goOffline(page, addr, connDir);
  assert.deepEqual(await texts(2), ["# two"]);
});

test("a realm created on the server appears while the view is shown; an empty server says so", async () => {
  const { server, info } = await hosted();
  const page = await openMain(info);
  await showAbos(page);
  assert.deepEqual(await rows(page), [["The server has no realms yet.", 4]]);

  await server.call("realm_create", { realm: 0, name: "Fresh", long: "" });
  await until(async () => (await rows(page)).length === 1 && (await rows(page))[0][0] === "R1", "the new realm listed");
  assert.deepEqual(await rows(page), [["R1", "Fresh", false, ""]]);

  // Not shown, the view lets the change pass.
  await page.click('.nav-item[data-view="workspace"]');
  await page.waitForSelector(".view-workspace:not([hidden])");
  await settle(h);
  const lists = calls("abos").length;
  const events = h.backend.events.length;
  await server.call("realm_create", { realm: 0, name: "Later", long: "" });
  await until(() => h.backend.events.slice(events).some((e) => e.event === "orvalin:changed" && e.payload?.realm_list === true), "the change event");
  await settle(h);
  assert.equal(calls("abos").length, lists);
  await showAbos(page);
  assert.deepEqual((await rows(page)).map((r) => r[1]), ["Fresh", "Later"]);
});

test("failures: the list's error in the table, a failed change puts the box back", async () => {
  const { info } = await hosted(async (s) => {
    await s.call("realm_create", { realm: 0, name: "Book", long: "" });
  });
  const page = await openMain(info);
  await showAbos(page);

  overrides.set("abo_set", () => {
    throw new CommandError({ code: "IO", key: "IO.x", params: {}, message: "<i>mirror</i> locked" });
  });
  await page.click(box(1));
  await waitToast(page, "error", "<i>mirror</i> locked", 8000);
  await until(async () => !(await page.isChecked(box(1))) && (await page.isEnabled(box(1))), "the box back");
  assert.equal((await call("abos"))[0].subscribed, false);

  overrides.set("abos", () => {
    throw new CommandError({ code: "NOT_FOUND", key: "NOT_FOUND.x", params: {}, message: "<img src=x> no mirror" });
  });
  await page.click('.nav-item[data-view="workspace"]');
  await showAbos(page);
  assert.deepEqual(await rows(page), [["<img src=x> no mirror", 4]]);
  assert.equal(await page.$eval(`${V} tbody td`, (td) => td.className), "dim");
  assert.equal(await page.locator(`${V} img`).count(), 0);
});
