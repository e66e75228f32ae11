// The workspace on the built bundle in Chromium with the real back end (the
// command bridge over temporary stores): moving by outline order, the
// selects and steps, refused and unreachable addresses, creating anchors
// and versions, old versions, deleting, the address, the changes badge, the
// keys and the layout; and the client's main road against a real server.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { Harness, assetPath, recordToasts, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
// The entry that re-exports the workspace's module functions.
const MDHELP = () => assetPath(dist, /^mdhelp-\w+\.js$/);
const START = 100000000;
const vOf = (k, n) => k * START + (n - 1);

let h;
let eula;
const folders = [];
// Commands the test answers itself instead of the back end, by name.
const overrides = new Map();

function handler(cmd, args) {
  if (overrides.has(cmd)) return overrides.get(cmd)(args);
  return Harness.PASS;
}

before(async () => {
  h = await Harness.start({ dist, bridge: true, handler });
  await recordToasts(h.context);
  eula = await h.backend.call("eula_text");
});
after(async () => {
  if (h) await h.close();
  for (const f of folders) rmSync(f, { recursive: true, force: true });
});
afterEach(async () => {
  for (const label of [...h.windows.keys()]) await h.page(label).close();
  h.calls.length = 0;
  h.dialogs.length = 0;
  overrides.clear();
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const calls = (cmd) => h.calls.filter((c) => c.cmd === cmd);
const call = (cmd, args = {}) => h.backend.call(cmd, args);

function folder() {
  const dir = mkdtempSync(join(tmpdir(), "orv-ws-"));
  folders.push(dir);
  return join(dir, "store");
}

// A fresh single store; `build` fills it through the back end before the
// page opens it.
async function single(build = async () => {}, settings = {}) {
  const info = await call("local_open", { dir: folder(), create: true });
  await build();
  return openMain(info, settings);
}

async function openMain(info, settings = {}) {
  h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 }, ...settings };
  const page = await h.open("main");
  await page.waitForSelector(".app .topbar");
  await page.evaluate(async (src) => {
    window.app = await import(src);
  }, APP());
  await page.evaluate((s) => window.app.setSession(s), info);
  await page.waitForSelector(".view-workspace");
  return page;
}

const realm = (name, number = 0) => call("realm_create", { realm: number, name, long: "" });
const anchor = async (r, u, text) => (await call("anchor_new", { realm: r, u, text })).v;
const version = async (r, u, v, text) => (await call("version_new", { addr: { realm: r, u, v, lane: "NL" }, text })).v;
const save = (r, u, v, lane, text, base = null) => call("cell_save", { addr: { realm: r, u, v, lane }, text, base });

// What the bar shows: the selected values.
async function bar(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(".view-workspace " + s);
    return {
      realm: q(".realm-sel").value,
      u: q(".u-sel").value,
      k: q(".a-sel").value,
      v: q(".ver-sel").value,
      of: q(".ver-of").textContent,
    };
  });
}

async function paneText(page, side) {
  return page.evaluate((s) => {
    const p = document.querySelector(`.view-workspace .pane-${s}`);
    return p.querySelector(".cm-content")?.innerText ?? null;
  }, side);
}

async function atV(page, v) {
  await until(async () => (await page.evaluate(() => document.querySelector(".view-workspace .ver-sel").value)) === String(v) &&
    (await page.evaluate(() => !document.querySelector(".view-workspace .pane-NL .pane-state")?.textContent.includes("Loading"))), `v ${v}`);
}

const toasts = (page) => page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) => [t.className.replace("toast toast-", ""), t.textContent]));

const press = async (page, keys) => {
  await page.keyboard.press(keys);
};
const hasToast = async (page, kind, text) => (await toasts(page)).some(([k, t]) => k === kind && t === text);
// A toast shown now, or shown since the last wait for it: a busy machine may
// poll after a short-lived one has gone.
const waitToast = (page, kind, text) =>
  until(
    () =>
      page.evaluate(
        ([kind, text]) => {
          const match = (k, t) => k === kind && t === text;
          const shown = [...document.querySelectorAll(".toast")].some((t) => match(t.className.replace("toast toast-", ""), t.textContent));
          const seen = window.toasts.findIndex(([k, t]) => match(k, t));
          if (seen >= 0) window.toasts = window.toasts.filter(([k, t]) => !match(k, t));
          return shown || seen >= 0;
        },
        [kind, text],
      ),
    `toast ${kind} “${text}”`,
  );
const settled = async (page) => {
  await sleep(50);
  await until(() => page.evaluate(() => ![...document.querySelectorAll(".view-workspace .pane-state")].some((s) => s.textContent.includes("Loading"))), "the panes to load");
};

// Realm 1 (u-Bahns 1 and 2), realm 2; in u 1 anchors 1, 2 (two versions) and
// 3, outline order 3, 1, 2.
async function bookStore() {
  await realm("Book");
  await realm("Notes");
  await anchor(1, 1, "# One");
  const two = await anchor(1, 1, "# Two");
  await version(1, 1, two, "# Two again");
  await anchor(1, 1, "# Three");
  await call("ubahn_create", { realm: 1, short: "Side", long: "Side line" });
  await anchor(1, 2, "# Side one");
  await call("outline_set", { realm: 1, u: 1, entries: [3, 1, 2].map((k) => ({ k, level: 1 })), expect: "absent" });
}

test("moving by outline order: steps compare numbers in display order; selects and version steps", async () => {
  const page = await single(bookStore);
  // Without a saved position: the first realm at v 100000000, anchor 1.
  await atV(page, vOf(1, 1));
  const options = await page.$$eval(".view-workspace .a-sel option", (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [["3", "Anchor 3 – # Three"], ["1", "Anchor 1 – # One"], ["2", "Anchor 2 – # Two again"]]);
  assert.equal(await paneText(page, "NL"), "# One");
  // From 1 the first higher group in display order is 3, not 2.
  await page.click(".view-workspace .next");
  await atV(page, vOf(3, 1));
  assert.equal(await paneText(page, "NL"), "# Three");
  // From 3 nothing is higher; prev is the last lower one in display order: 2, newest version.
  await page.click(".view-workspace .next");
  await sleep(100);
  assert.equal((await bar(page)).v, String(vOf(3, 1)));
  await page.click(".view-workspace .prev");
  await atV(page, vOf(2, 2));
  assert.deepEqual(await bar(page), { realm: "1", u: "1", k: "2", v: String(vOf(2, 2)), of: "of 2" });
  assert.equal(await page.isDisabled(".view-workspace .ver-next"), true);
  await page.click(".view-workspace .prev");
  await atV(page, vOf(1, 1));
  await page.click(".view-workspace .prev");
  await sleep(100);
  assert.equal((await bar(page)).v, String(vOf(1, 1)));

  await page.selectOption(".view-workspace .a-sel", "2");
  await atV(page, vOf(2, 2));
  await page.click(".view-workspace .ver-prev");
  await atV(page, vOf(2, 1));
  assert.equal(await paneText(page, "NL"), "# Two");
  assert.equal(await page.isDisabled(".view-workspace .ver-prev"), true);
  await page.selectOption(".view-workspace .ver-sel", String(vOf(2, 2)));
  await atV(page, vOf(2, 2));
  assert.equal(await paneText(page, "NL"), "# Two again");
  await until(() => h.settings.last?.v === vOf(2, 2), "the position stored");
  assert.deepEqual(h.settings.last, { realm: 1, u: 1, v: vOf(2, 2) });
  // Each move tells the other windows.
  const pos = await page.evaluate(() => new Promise((resolve) => {
    window.addEventListener("orvalin:event", (e) => e.detail.event === "orvalin:pos" && resolve(e.detail.payload));
    document.querySelector(".view-workspace .ver-prev").click();
  }));
  assert.deepEqual(pos, { realm: 1, u: 1, v: vOf(2, 1), win: "main" });

  // The timing hook: after each move, the painting time and the whole.
  const times = await page.evaluate(async (src) => {
    const ws = await import(src);
    const seen = [];
    ws.setTimingHook((name, ms) => seen.push([name, ms]));
    document.querySelector(".view-workspace .ver-next").click();
    for (let i = 0; i < 100 && seen.length < 2; i++) await new Promise((r) => setTimeout(r, 20));
    ws.setTimingHook(null);
    return seen;
  }, MDHELP());
  assert.deepEqual(times.map(([name]) => name), ["bis gezeichnet", "GESAMT"]);
  assert.ok(times[0][1] >= 0 && times[1][1] >= times[0][1], JSON.stringify(times));
});

test("realm and u steps choose the nearest enabled option and go to the start of the u-Bahn", async () => {
  const page = await single(bookStore);
  await atV(page, vOf(1, 1));
  assert.equal(await page.isDisabled(".view-workspace .realm-prev"), true);
  assert.equal(await page.isDisabled(".view-workspace .u-prev"), true);
  await page.click(".view-workspace .u-next");
  await until(async () => (await bar(page)).u === "2", "u 2");
  await atV(page, vOf(1, 1));
  assert.equal(await paneText(page, "NL"), "# Side one");
  assert.deepEqual(
    await page.$$eval(".view-workspace .u-sel option", (os) => os.map((o) => [o.textContent, o.getAttribute("title")])),
    [["U1", null], ["U2 – Side", "Side line"]],
  );
  await page.click(".view-workspace .u-prev");
  await until(async () => (await bar(page)).u === "1", "u 1");
  // The start of a u-Bahn: the first group in display order.
  await atV(page, vOf(3, 1));
  await page.click(".view-workspace .realm-next");
  // An empty realm: u 1 at its start, no anchor (the realm shows before its
  // anchors have loaded).
  const empty = JSON.stringify({ realm: "2", u: "1", k: "", v: "", of: "" });
  await until(async () => JSON.stringify(await bar(page)) === empty, "realm 2 at its start");
  assert.equal(await page.textContent(".view-workspace .a-sel"), "No anchor yet");
  assert.equal(await page.isDisabled(".view-workspace .new-version"), true);

  // In the snapshot realm (reached from a pane window's command) its option
  // is added disabled; steps skip it.
  await call("snapshot_project_create", { short: "Snap", long: "" });
  await h.emit("orvalin:pane-cmd", { cmd: "go", p: { realm: 44451, u: 2, v: START } }, "main");
  await until(async () => (await bar(page)).realm === "44451", "the snapshot realm");
  await until(() => page.isVisible(".view-workspace .snap-viewer"), "the snapshot viewer");
  const realms = await page.$$eval(".view-workspace .realm-sel option", (os) => os.map((o) => [o.textContent, o.disabled]));
  assert.deepEqual(realms, [["R1 · Book", false], ["R2 · Notes", false], ["Snapshots (Orvalin)", true]]);
  assert.equal(await page.isDisabled(".view-workspace .realm-next"), true);
  assert.equal(await page.isVisible(".view-workspace .snap-viewer"), true);
  assert.equal(await page.isHidden(".view-workspace .panes"), true);
  assert.equal(await page.isHidden(".view-workspace .lvl-anchor"), true);
  await page.click(".view-workspace .realm-prev");
  await until(async () => (await bar(page)).realm === "2", "back to realm 2");
  await until(() => page.isHidden(".view-workspace .snap-viewer"), "the snapshot viewer to hide");
});

test("a bad address is refused before anything changes; an unreachable realm falls back, with the toast only when asked for", async () => {
  const page = await single(bookStore, { showAddresses: true, last: { realm: 9, u: 1, v: START } });
  // The saved position's realm is gone: the first realm, no toast.
  await atV(page, vOf(1, 1));
  assert.equal((await bar(page)).realm, "1");
  assert.deepEqual(await toasts(page), []);
  assert.equal(await page.textContent(".view-workspace .addr-text"), "R1 · u1 · v100,000,000");

  await until(() => h.settings.last?.realm === 1, "the fallback stored as the position");
  const loads = calls("cell_load").length;
  const last = structuredClone(h.settings.last);
  await page.fill(".view-workspace .v-in", "0");
  await page.press(".view-workspace .v-in", "Enter");
  await waitToast(page, "error", "R, u and v are whole numbers starting at 1");
  await h.emit("orvalin:open", { realm: 0, u: 1, v: START }, "main");
  await h.emit("orvalin:open", { realm: 1, u: 1, v: 2 ** 60 }, "main");
  await until(async () => (await toasts(page)).filter(([, t]) => t === "R, u and v are whole numbers starting at 1").length === 3, "three refusals");
  await sleep(100);
  assert.equal(calls("cell_load").length, loads);
  assert.equal((await bar(page)).v, String(vOf(1, 1)));
  await sleep(350);
  assert.deepEqual(h.settings.last, last);

  // An asked-for address in an unreachable realm.
  await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
  await h.emit("orvalin:open", { realm: 7, u: 1, v: vOf(1, 1) }, "main");
  await waitToast(page, "error", "Realm R7 is not reachable here (it doesn’t exist or you have no read access) – showing another one.");
  // A reachable one is shown.
  await h.emit("orvalin:open", { realm: 1, u: 1, v: vOf(2, 2) }, "main");
  await atV(page, vOf(2, 2));
  // The expert fields move within the realm.
  await page.fill(".view-workspace .v-in", String(vOf(2, 1)));
  await page.press(".view-workspace .v-in", "Enter");
  await atV(page, vOf(2, 1));
});

test("changes from elsewhere reload the shown cell, and a vanished anchor moves to its neighbour; search hits move and mark", async () => {
  const page = await single(bookStore);
  await atV(page, vOf(1, 1));
  await page.selectOption(".view-workspace .a-sel", "2");
  await atV(page, vOf(2, 2));
  const changed = (cells, realmList = false) => h.emit("orvalin:changed", { realm_list: realmList, realms: [], cells, head: 0 }, "main");

  await save(1, 1, vOf(2, 2), "NL", "# Two, from elsewhere", "# Two again");
  await changed([{ realm: 1, u: 1, v: vOf(2, 2), lane: "NL" }]);
  await until(async () => (await paneText(page, "NL")) === "# Two, from elsewhere", "the reloaded cell");
  assert.equal(await page.textContent(".view-workspace .a-sel option[value='2']"), "Anchor 2 – # Two, from elsewhere");

  await call("content_delete", { what: "anchor", realm: 1, u: 1, anchor: 2, dryRun: false });
  await changed([{ realm: 1, u: 1, v: vOf(2, 1), lane: "NL" }]);
  // Nothing above 2 but 3: the first higher group in display order.
  await atV(page, vOf(3, 1));

  // A new realm elsewhere joins the list.
  await realm("Third");
  await changed([], true);
  await until(async () => (await page.$$eval(".view-workspace .realm-sel option", (os) => os.length)) === 3, "three realms");

  // A text hit goes to its address and marks its lane; a name hit goes to
  // the start of its u-Bahn.
  await h.emit("orvalin:search-open", { realm: 1, u: 1, v: vOf(1, 1), lane: "NL", kind: "text", marks: ["One"] }, "main");
  await atV(page, vOf(1, 1));
  await until(async () => (await page.$$eval(".view-workspace .pane-NL .cm-search-hit", (ms) => ms.map((m) => m.textContent))).join() === "One", "the term marked");
  await h.emit("orvalin:search-open", { realm: 1, u: 2, v: 2, lane: "NL", kind: "name", marks: ["Side"] }, "main");
  await until(async () => (await bar(page)).u === "2", "u 2");
  await atV(page, vOf(1, 1));
  assert.equal(await paneText(page, "NL"), "# Side one");
});

test("the realm list per mode: system and shadowed realms left out, mirrors without the first-realm card", async () => {
  const page = await single(bookStore);
  await atV(page, vOf(1, 1));
  assert.deepEqual(await page.$$eval(".view-workspace .realm-sel option", (os) => os.map((o) => o.textContent)), ["R1 · Book", "R2 · Notes"]);
  await page.close();

  // A local realm and a shadowed one (the list a client's back end gives).
  overrides.set("realms", () => [
    { realm: 1, name: "Book", long: "The book", place: "server", subscribed: true, shadowed: false, system: false },
    { realm: 2, name: "Old", long: "", place: "server", subscribed: true, shadowed: true, system: false },
    { realm: 3, name: "Mine", long: "", place: "local", subscribed: false, shadowed: false, system: false },
    { realm: 4, name: "Other", long: "", place: "server", subscribed: false, shadowed: false, system: false },
  ]);
  const info = await call("session_info");
  const client = await openMain({ ...info, mode: "client" });
  await client.waitForSelector(".view-workspace .realm-sel option", { state: "attached" });
  assert.deepEqual(
    await client.$$eval(".view-workspace .realm-sel option", (os) => os.map((o) => [o.textContent, o.title])),
    [["R1 · Book", "The book"], ["R3 · Mine (local)", "Mine"]],
  );
  assert.equal(await client.isVisible(".view-workspace .sync-btn"), true);
  assert.equal(await client.isHidden(".view-workspace .reconnect-btn"), true);
  await client.close();

  overrides.set("realms", () => []);
  const mirror = await openMain({ ...info, mode: "mirror" });
  await mirror.waitForSelector(".view-workspace .mirror-hint:not([hidden])");
  assert.equal(await mirror.isHidden(".view-workspace .first-realm"), true);
  assert.equal(await mirror.isHidden(".view-workspace .abo-hint"), true);
  assert.equal(await mirror.isHidden(".view-workspace .panes"), true);
  assert.equal(await mirror.isDisabled(".view-workspace .u-new"), true);
  assert.equal(await mirror.isDisabled(".view-workspace .new-anchor"), true);
  assert.match(await mirror.getAttribute(".view-workspace .addressbar", "class"), /\bdisabled\b/);
  await mirror.close();

  const offline = await openMain({ ...info, mode: "offline" });
  await offline.waitForSelector(".view-workspace .abo-hint:not([hidden])");
  assert.equal(await offline.isVisible(".view-workspace .first-realm"), true);
  assert.equal(await offline.isVisible(".view-workspace .reconnect-btn"), true);
  assert.equal(await offline.isHidden(".view-workspace .sync-btn"), true);
});

test("the first realm: the card creates it and the workspace opens at its start", async () => {
  const page = await single();
  await page.waitForSelector(".view-workspace .first-realm:not([hidden])");
  assert.equal(await page.isHidden(".view-workspace .abo-hint"), true);
  assert.equal(await page.getAttribute(".view-workspace .fr-short", "maxlength"), "24");
  assert.equal(await page.getAttribute(".view-workspace .fr-long", "maxlength"), "200");
  await page.fill(".view-workspace .fr-id", "-3");
  await page.click(".view-workspace .fr-do");
  await waitToast(page, "error", "Number: whole number from 1, or empty");
  assert.equal(calls("realm_create").length, 0);
  await page.fill(".view-workspace .fr-id", "5");
  await page.fill(".view-workspace .fr-short", "  Diary ");
  await page.fill(".view-workspace .fr-long", "My diary");
  await page.click(".view-workspace .fr-do");
  await waitToast(page, "ok", "Realm R5 created");
  assert.deepEqual(calls("realm_create")[0].args, { realm: 5, name: "Diary", long: "My diary" });
  await page.waitForSelector(".view-workspace .no-realm", { state: "hidden" });
  await until(async () => (await bar(page)).realm === "5", "realm 5");
  await until(() => h.settings.last?.realm === 5, "the position stored");
  assert.deepEqual(h.settings.last, { realm: 5, u: 1, v: START });
  assert.equal(await page.textContent(".status-text"), "Realm R5 created");
});

async function typeInto(page, side, text) {
  await page.click(`.view-workspace .pane-${side} .cm-content`);
  await press(page, "Control+a");
  await page.keyboard.type(text);
}

test("new anchor and new version: toasts and the move to the new v; the old-version banner adopts", async () => {
  const page = await single(bookStore);
  await atV(page, vOf(1, 1));
  await page.click(".view-workspace .new-anchor");
  await until(async () => (await page.textContent(".view-workspace .pane-NL .pane-state")) === "New anchor", "the new anchor's editor");
  await typeInto(page, "NL", "# Four");
  await page.click(".view-workspace .pane-NL .save");
  await waitToast(page, "ok", "Anchor 4 created.");
  await atV(page, vOf(4, 1));
  assert.equal((await bar(page)).k, "4");
  assert.equal(await paneText(page, "NL"), "# Four");

  await typeInto(page, "NL", "# Four, second");
  await page.click(".view-workspace .new-version");
  await waitToast(page, "ok", "V2 created.");
  await atV(page, vOf(4, 2));
  assert.equal(await paneText(page, "NL"), "# Four, second");
  assert.equal((await call("cell_load", { addr: { realm: 1, u: 1, v: vOf(4, 1), lane: "NL" } })).text, "# Four");

  // A blank text makes no version.
  await typeInto(page, "NL", " ");
  await page.click(".view-workspace .new-version");
  await waitToast(page, "error", "A new anchor needs text.");
  assert.equal(calls("version_new").length, 1);

  // The older version shows the banner; adopting makes V3 from its text.
  h.dialogs.push("no"); // the leave question for the blank edit: discard
  await page.selectOption(".view-workspace .ver-sel", String(vOf(4, 1)));
  await atV(page, vOf(4, 1));
  await page.waitForSelector(".view-workspace .pane-NL .pane-banner:not([hidden])");
  assert.match(await page.textContent(".view-workspace .pane-NL .pane-banner"), /V1 is no longer the newest version \(V2 exists\)/);
  await page.click(".view-workspace .pane-NL .adopt");
  await waitToast(page, "ok", "V3 created.");
  await atV(page, vOf(4, 3));
  assert.equal(await paneText(page, "NL"), "# Four");
  assert.equal(await page.isHidden(".view-workspace .pane-NL .pane-banner"), true);
});

test("deleting an anchor: the dry run's counts in the question, the move to the neighbour, the refusals", async () => {
  const page = await single(bookStore);
  await atV(page, vOf(1, 1));
  await page.selectOption(".view-workspace .a-sel", "2");
  await atV(page, vOf(2, 2));
  await save(1, 1, vOf(2, 1), "NR", "a note");
  let question = null;
  h.dialogs.push(({ options }) => {
    question = options;
    return "ok";
  });
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("orvalin:delete-anchor")));
  await waitToast(page, "ok", "Anchor 2 deleted.");
  assert.equal(
    question.text,
    "Delete anchor 2 “# Two again” with 2 version(s) (2 NL, 1 NR)?\n\n" +
      "This cannot be undone; the anchor number will not be used again. If you want to keep something, make a package or a backup first.",
  );
  assert.equal(question.kind, "warning");
  assert.equal(question.buttons.ok, "Delete");
  // The first higher anchor in display order.
  await atV(page, vOf(3, 1));
  assert.deepEqual(await page.$$eval(".view-workspace .a-sel option", (os) => os.map((o) => o.value)), ["3", "1"]);

  // Cancelled: nothing deleted.
  h.dialogs.push("cancel");
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("orvalin:delete-anchor")));
  await until(() => h.dialogsShown.length === 2, "the question");
  await sleep(100);
  assert.equal(calls("content_delete").filter((c) => c.args.dryRun === false).length, 1);

  // Unsaved text: refused.
  await typeInto(page, "NL", "# Three, changed");
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("orvalin:delete-anchor")));
  await waitToast(page, "error", "Please save or discard first – the anchor has unsaved changes.");
  await page.click(".view-workspace .pane-NL .save");
  await until(async () => (await page.textContent(".view-workspace .pane-NL .pane-state")) === "Saved", "saved");

  // The remaining two; the last one leaves the u-Bahn's start and empty panes.
  h.dialogs.push("ok", "ok");
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("orvalin:delete-anchor")));
  await waitToast(page, "ok", "Anchor 3 deleted.");
  // No higher anchor: the last lower one.
  await atV(page, vOf(1, 1));
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("orvalin:delete-anchor")));
  await waitToast(page, "ok", "Anchor 1 deleted.");
  await until(async () => (await page.textContent(".view-workspace .a-sel")) === "No anchor yet", "no anchors");
  await settled(page);
  assert.equal((await paneText(page, "NL")).trim(), "");
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("orvalin:delete-anchor")));
  await waitToast(page, "info", "There is no anchor to delete here.");
});

test("copying the address; the changes badge: debounced, capped, 0 in an archive", async () => {
  const page = await single(bookStore);
  await atV(page, vOf(1, 1));
  await page.click(".view-workspace .copy");
  await waitToast(page, "ok", "Address copied");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "R1 u1 v100000000");

  // Mounting asked once, with today's midnight (nothing seen yet).
  await until(() => calls("diff").length === 1, "the first count");
  const first = calls("diff")[0].args.query;
  assert.equal(first.exclude_self, true);
  assert.equal(first.count_only, true);
  const midnight = new Date();
  midnight.setHours(0, 0, 0, 0);
  assert.equal(first.from_ms, midnight.getTime());

  const counts = [];
  overrides.set("diff", () => counts.shift() ?? { count: 0, truncated: false });
  const badge = () => page.textContent(".view-workspace .diff-open .ws-badge");
  const trigger = async (reply) => {
    counts.push(reply);
    const before = calls("diff").length;
    for (let i = 0; i < 3; i++) await h.emit("orvalin:journal", 1, "main");
    await until(() => calls("diff").length === before + 1, "one count for three triggers");
    await sleep(450);
    assert.equal(calls("diff").length, before + 1);
  };
  await trigger({ count: 12345, truncated: false });
  assert.equal(await badge(), "999+");
  assert.match(await page.getAttribute(".view-workspace .diff-open", "title"), /\nVery many changes by others \(more than 999\) since you last looked$/);
  await trigger({ count: 3, truncated: true });
  assert.equal(await badge(), "999+");
  await trigger({ count: 999, truncated: false });
  assert.equal(await badge(), "999");
  assert.match(await page.getAttribute(".view-workspace .diff-open", "title"), /\n999 changes by others since you last looked$/);
  await trigger({ count: 0, truncated: true });
  assert.equal(await badge(), "");

  // A seen position from the changes window counts from there.
  const info = await call("session_info");
  const key = `${info.target}|${info.user}`;
  await h.emit("orvalin:diff-seen-all", { key, seq: 2 }, "main");
  await until(() => calls("diff").length > 0 && calls("diff").at(-1).args.query.since === 2, "a count since 2");

  // An opened archive counts nothing.
  overrides.set("session_info", () => ({ ...info, archive: "backup-1" }));
  const before = calls("diff").length;
  await h.emit("orvalin:journal", 1, "main");
  await sleep(600);
  assert.equal(calls("diff").length, before);
  assert.equal(await badge(), "");
});

test("the keys, second keys included; tools shown and hidden", async () => {
  const page = await single(bookStore);
  await atV(page, vOf(1, 1));
  const moves = [
    ["Control+Alt+ArrowRight", { u: "1", v: vOf(3, 1) }],
    ["Control+Alt+ArrowLeft", { u: "1", v: vOf(2, 2) }],
    ["Alt+PageUp", { u: "1", v: vOf(1, 1) }],
    ["Alt+PageDown", { u: "1", v: vOf(3, 1) }],
    ["Alt+PageUp", { u: "1", v: vOf(2, 2) }],
    ["Control+Alt+ArrowUp", { u: "1", v: vOf(2, 1) }],
    ["Control+Alt+ArrowDown", { u: "1", v: vOf(2, 2) }],
    ["Alt+Shift+PageUp", { u: "1", v: vOf(2, 1) }],
    ["Alt+Shift+PageDown", { u: "1", v: vOf(2, 2) }],
    ["Alt+PageDown", { u: "1", v: vOf(3, 1) }],
    ["Control+Alt+Shift+ArrowRight", { u: "2", v: vOf(1, 1) }],
    ["Control+Alt+PageUp", { u: "1", v: vOf(3, 1) }],
    ["Control+Alt+PageDown", { u: "2", v: vOf(1, 1) }],
    ["Control+Alt+Shift+ArrowLeft", { u: "1", v: vOf(3, 1) }],
  ];
  for (const [keys, want] of moves) {
    await press(page, keys);
    await until(async () => {
      const b = await bar(page);
      return b.u === want.u && b.v === String(want.v);
    }, `${keys} to u${want.u} v${want.v}`);
    await settled(page);
  }
  // Each realm step ends at the realm's start (realm 2 is empty) before
  // the next key.
  const realmKeys = [
    ["Control+Alt+Shift+ArrowDown", "2", ""],
    ["Control+Alt+Shift+PageUp", "1", "3"],
    ["Control+Alt+Shift+PageDown", "2", ""],
    ["Control+Alt+Shift+ArrowUp", "1", "3"],
  ];
  for (const [keys, realmNo, k] of realmKeys) {
    await press(page, keys);
    await until(async () => {
      const b = await bar(page);
      return b.realm === realmNo && b.k === k;
    }, `${keys} to the start of realm ${realmNo}`);
    await settled(page);
  }

  const focused = (selector) => page.evaluate((s) => !!document.activeElement.closest(s), selector);
  // NL in the editor, NR in its preview: both take the focus.
  await page.click(`.view-workspace .pane-NL [data-view="edit"]`);
  await page.click(`.view-workspace .pane-NR [data-view="preview"]`);
  await press(page, "Control+Alt+1");
  await until(() => focused(".realm-sel"), "the realm select focused");
  await press(page, "Control+Alt+2");
  await until(() => focused(".pane-NL"), "NL focused");
  await press(page, "Control+Alt+3");
  await until(() => focused(".pane-NR"), "NR focused");
  await press(page, "Control+Alt+c");
  await waitToast(page, "ok", "Address copied");

  const tools = () => page.evaluate(() => document.querySelector(".view-workspace .addressbar").classList.contains("tools-off"));
  assert.equal(await tools(), false);
  assert.equal(await page.getAttribute(".view-workspace .tools-toggle", "aria-expanded"), "true");
  await press(page, "Control+Alt+t");
  await until(tools, "tools hidden");
  assert.equal(await page.getAttribute(".view-workspace .tools-toggle", "aria-expanded"), "false");
  assert.equal(await page.getAttribute(".view-workspace .tools-toggle", "title"), "Show tools (Ctrl+Alt+T or Ctrl+Alt+W)");
  await press(page, "Control+Alt+w");
  await until(async () => !(await tools()), "tools shown");
  // The settings file is written a moment after the last change.
  await until(() => h.settings.toolsCollapsed === false, "the shown tools saved");

  // The new-anchor key; the tool windows by key.
  await press(page, "Control+Alt+n");
  await until(async () => (await page.textContent(".view-workspace .pane-NL .pane-state")) === "New anchor", "a new anchor");
  await press(page, "Control+Shift+f");
  await until(() => h.windows.has("search"), "the search window");
  await page.bringToFront();
  await press(page, "Control+Shift+d");
  await until(() => h.windows.has("diff"), "the changes window");
  // The other tools open their windows on their routes.
  await page.bringToFront();
  await page.click(".view-workspace .cmp-open");
  await until(() => h.windows.has("compare"), "the comparison window");
  const urls = () => calls("shell:window_create").map((c) => [c.args.label, c.args.url]);
  assert.deepEqual(urls().at(-1), ["compare", "index.html#vergleich/1/1"]);
  await page.bringToFront();
  await page.click(".view-workspace .attach-open");
  await until(() => h.windows.has("attach"), "the attachments window");
  assert.deepEqual(urls(), [
    ["search", "index.html#search"],
    ["diff", "index.html#diff"],
    ["compare", "index.html#vergleich/1/1"],
    ["attach", "index.html#anhaenge"],
  ]);
  // Titles name their keys.
  assert.equal(await page.getAttribute(".view-workspace .prev", "title"), "Previous occupied position (Ctrl+Alt+← or Alt+PgUp)");
});

test("layout, divider and snapshot-bar widths are stored", async () => {
  const page = await single(bookStore);
  await atV(page, vOf(1, 1));
  const columns = () => page.$eval(".view-workspace .panes", (e) => e.style.gridTemplateColumns);
  assert.equal(await columns(), "minmax(0px, 55fr) 6px minmax(0px, 45fr)");
  assert.equal(await page.getAttribute(".view-workspace .divider", "title"), "Drag: width · Double-click: 50/50");
  const box = await page.locator(".view-workspace .divider").boundingBox();
  const panes = await page.locator(".view-workspace .panes").boundingBox();
  await page.mouse.move(box.x + 3, box.y + 100);
  await page.mouse.down();
  await page.mouse.move(panes.x + panes.width * 0.3, box.y + 100, { steps: 4 });
  assert.equal(await columns(), "minmax(0px, 30fr) 6px minmax(0px, 70fr)");
  await page.mouse.move(panes.x + 5, box.y + 100, { steps: 4 });
  await page.mouse.up();
  assert.equal(await columns(), "minmax(0px, 15fr) 6px minmax(0px, 85fr)");
  await until(() => h.settings.split === 15, "split stored");
  await page.dblclick(".view-workspace .divider");
  await until(() => h.settings.split === 50, "split 50");

  await page.click('.view-workspace .ws-layout [data-layout="stacked"]');
  await until(() => h.settings.paneLayout === "stacked", "stacked stored");
  assert.equal(await page.$eval(".view-workspace .panes", (e) => e.style.gridTemplateRows), "minmax(0px, 50fr) 6px minmax(0px, 50fr)");
  assert.equal(await page.getAttribute(".view-workspace .divider", "title"), "Drag: height · Double-click: 50/50");
  assert.match(await page.getAttribute('.view-workspace .ws-layout [data-layout="stacked"]', "class"), /\bon\b/);
  const vbox = await page.locator(".view-workspace .divider").boundingBox();
  const vpanes = await page.locator(".view-workspace .panes").boundingBox();
  await page.mouse.move(vbox.x + 100, vbox.y + 3);
  await page.mouse.down();
  await page.mouse.move(vbox.x + 100, vpanes.y + vpanes.height * 0.6, { steps: 4 });
  await page.mouse.up();
  await until(() => h.settings.splitV === 60, "splitV stored");
  assert.equal(h.settings.split, 50);

  // One pane enlarged: a single track.
  await page.click(".view-workspace .pane-NL .maximize");
  assert.equal(await page.$eval(".view-workspace .panes", (e) => e.style.gridTemplateRows), "minmax(0px, 1fr)");
  assert.equal(await page.isHidden(".view-workspace .pane-NR"), true);
  assert.equal(await page.isHidden(".view-workspace .divider"), true);
  await page.click(".view-workspace .pane-NL .maximize");
  assert.equal(await page.isVisible(".view-workspace .pane-NR"), true);

  // The snapshot bar: open, dragged within 260…900, stored.
  assert.equal(await page.isHidden(".view-workspace .snap-panel"), true);
  await page.click(".view-workspace .snap-toggle");
  await until(() => h.settings.snapOpen === true, "snapOpen stored");
  assert.equal(await page.$eval(".view-workspace .snap-panel", (e) => e.getBoundingClientRect().width), 380);
  const sbox = await page.locator(".view-workspace .snap-divider").boundingBox();
  await page.mouse.move(sbox.x + 3, sbox.y + 100);
  await page.mouse.down();
  await page.mouse.move(sbox.x - 150, sbox.y + 100, { steps: 4 });
  await page.mouse.up();
  const wide = await page.$eval(".view-workspace .snap-panel", (e) => Math.round(e.getBoundingClientRect().width));
  assert.ok(wide > 500 && wide < 560, String(wide));
  await until(() => h.settings.snapWidth === wide, "the new width stored");
  const sbox2 = await page.locator(".view-workspace .snap-divider").boundingBox();
  await page.mouse.move(sbox2.x + 3, sbox2.y + 100);
  await page.mouse.down();
  await page.mouse.move(1270, sbox2.y + 100, { steps: 4 });
  await page.mouse.up();
  await until(() => h.settings.snapWidth === 260, "the least width stored");
  await page.click(".view-workspace .snap-toggle");
  await until(() => h.settings.snapOpen === false, "snapOpen off");
  assert.equal(await page.isHidden(".view-workspace .snap-divider"), true);
});

// ---- the client's main road ----

async function serverWith() {
  const root = mkdtempSync(join(tmpdir(), "orv-ws-srv-"));
  folders.push(root);
  const server = await Harness.bridge();
  const dir = join(root, "srv");
  await server.call("server_init", { dir, admin: "admin", password: "admin-pass-1", names: ["127.0.0.1"], serverName: "Srv" });
  await server.call("server_start", { dir, listen: "127.0.0.1:0" });
  const { addr } = await server.call("server_status");
  await server.call("realm_create", { realm: 0, name: "Book", long: "" });
  await server.call("realm_create", { realm: 0, name: "Elsewhere", long: "" });
  await server.call("anchor_new", { realm: 1, u: 1, text: "# One" });
  await server.call("user_add", { name: "bob", password: "bob-pass-123", role: "user" });
  await server.call("grant_set", { name: "bob", realm: 1, read: true, write: true });
  return { server, addr };
}

async function connect(bridge, addr, user, password) {
  const base = await bridge.call("client_base_default");
  const probe = await bridge.call("client_probe", { server: addr, base });
  const dir = await bridge.call("client_trust", { server: addr, base, label: "", fingerprint: probe.fingerprint });
  const info = await bridge.call("client_connect", { server: addr, user, password, dir });
  await bridge.call("abo_set", { realm: 1, on: true });
  await bridge.call("sync_all", {});
  return info;
}

test("client main road: saved locally, Sync sends it; a conflict from another client is kept and sent", async () => {
  const { server, addr } = await serverWith();
  const info = await connect(h.backend, addr, "admin", "admin-pass-1");
  const page = await openMain(info);
  await atV(page, vOf(1, 1));
  // Only the subscribed realm.
  assert.deepEqual(await page.$$eval(".view-workspace .realm-sel option", (os) => os.map((o) => o.textContent)), ["R1 · Book"]);
  const cell = { realm: 1, u: 1, v: vOf(1, 1), lane: "NL" };
  const state = () => page.textContent(".view-workspace .pane-NL .pane-state");

  await typeInto(page, "NL", "# One, mine");
  await page.click(".view-workspace .pane-NL .save");
  await until(async () => (await state()) === "Saved locally – not synced", "saved locally");
  assert.equal((await server.call("cell_load", { addr: cell })).text, "# One");
  await page.click(".view-workspace .sync-btn");
  await waitToast(page, "ok", "Synced: 1 change sent");
  // The panes load again before the sync ends.
  await page.waitForSelector(".view-workspace .sync-btn:not(.busy)");
  assert.equal((await server.call("cell_load", { addr: cell })).text, "# One, mine");

  // Saved locally here; meanwhile another client changes the same cell.
  await typeInto(page, "NL", "# One, mine again");
  await page.click(".view-workspace .pane-NL .save");
  await until(async () => (await state()) === "Saved locally – not synced", "saved locally again");
  const other = await Harness.bridge();
  await connect(other, addr, "bob", "bob-pass-123");
  await other.call("cell_save", { addr: cell, text: "# One, bob's", base: "# One, mine" });
  await other.call("sync_all", {});
  assert.equal((await server.call("cell_load", { addr: cell })).text, "# One, bob's");

  await page.click(".view-workspace .sync-btn");
  await until(async () => (await toasts(page)).some(([k, t]) => k === "error" && t.endsWith(": conflict – the server now has a different state. Nothing was overwritten; your change stays local.")), "the conflict toast");
  await waitToast(page, "info", "Synced: 0 changes sent");
  await page.waitForSelector(".view-workspace .sync-btn:not(.busy)");
  await page.waitForSelector(".view-workspace .pane-NL .pane-conflict:not([hidden])");
  for (const b of ["cf-diff-btn", "cf-keep-btn", "cf-take-btn", "cf-ver-btn"]) {
    assert.equal(await page.isVisible(`.view-workspace .pane-NL .${b}`), true, b);
  }
  await page.click(".view-workspace .pane-NL .cf-diff-btn");
  await page.waitForSelector(".cf-keep");
  // The toasts stand over the dialog's buttons; a click puts one away.
  await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.click()));
  await page.click(".cf-keep");
  await page.waitForSelector(".cf-keep", { state: "detached" });
  await page.click(".view-workspace .sync-btn");
  await waitToast(page, "ok", "Synced: 1 change sent");
  // The panes load again before the sync ends.
  await page.waitForSelector(".view-workspace .sync-btn:not(.busy)");
  assert.equal((await server.call("cell_load", { addr: cell })).text, "# One, mine again");

  // Creating offline numbers: pending toasts.
  await page.click(".view-workspace .new-version");
  await waitToast(page, "ok", "New version created – the server assigns the number at the next sync.");
  await settled(page);
  await page.click(".view-workspace .new-anchor");
  await typeInto(page, "NL", "# Two, pending");
  await page.click(".view-workspace .pane-NL .save");
  await waitToast(page, "ok", "New anchor created – the server assigns the number at the next sync.");
  await until(async () => (await page.textContent(".view-workspace .a-sel")).includes("(New – number pending)"), "the pending anchor in the select");
});

test("a long anchor list shows the current anchor at once and the rest after painting, or as soon as it is touched", async () => {
  const md = join(folders.at(-1) ?? tmpdir(), "..", `long-${process.pid}.md`);
  const page = await single(async () => {
    await realm("Short");
    await anchor(1, 1, "# Only");
    await realm("Long");
    const parts = [];
    for (let i = 1; i <= 1200; i++) parts.push(`# Part ${i}\n\nText ${i}.\n`);
    const { writeFileSync } = await import("node:fs");
    writeFileSync(md, parts.join("\n"));
    const rules = { headings: [1], custom: [] };
    const report = await call("ladestation_test", { path: md, rules, realm: 2, u: 1 });
    await call("ladestation_apply", { path: md, rules, realm: 2, u: 1, sha256: report.sha256 });
  });
  await until(async () => (await bar(page)).k === "1", "anchor 1 of the short realm");
  const seen = await page.evaluate(async () => {
    const q = (s) => document.querySelector(".view-workspace " + s);
    const realmSel = q(".realm-sel");
    realmSel.value = "2";
    realmSel.dispatchEvent(new Event("change", { bubbles: true }));
    const out = {};
    const shown = () => q(".a-sel").selectedOptions[0]?.textContent === "Anchor 1 – # Part 1";
    for (let i = 0; i < 2000 && !shown(); i++) await new Promise((r) => setTimeout(r, 2));
    out.first = q(".a-sel").options.length;
    out.text = q(".a-sel").selectedOptions[0]?.textContent;
    // Touching the list completes it at once.
    q(".a-sel").dispatchEvent(new Event("pointerdown"));
    out.touched = q(".a-sel").options.length;
    out.still = q(".a-sel").value;
    return out;
  });
  assert.deepEqual(seen, { first: 1, text: "Anchor 1 – # Part 1", touched: 1200, still: "1" });
  // Left alone, the list fills in after the move.
  await page.click(".view-workspace .realm-prev");
  await until(async () => (await bar(page)).realm === "1", "back to the short realm");
  await page.click(".view-workspace .realm-next");
  await until(async () => (await bar(page)).k === "1" && (await bar(page)).realm === "2", "the long realm again");
  await until(() => page.evaluate(() => document.querySelector(".view-workspace .a-sel").options.length === 1200), "the whole list");
  await page.click(".view-workspace .next");
  await until(async () => (await bar(page)).k === "2", "a step in the long list");
  assert.equal(await page.evaluate(() => document.querySelector(".view-workspace .a-sel").options.length), 1200);
});

