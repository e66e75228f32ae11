// Extra workspace windows and detached pane windows on the built bundle in
// Chromium with the real back end (the command bridge over a single store):
// window numbers, detaching and focusing, moving from a pane window with
// the echo rule, a dirty pane window, creating from a pane window, and
// closing it back into its owner.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { Harness, assetPath, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
const vOf = (k, n) => k * 100000000 + (n - 1);
const NL = "pane-main-NL";

let h;
let eula;
const folders = [];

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
  h.calls.length = 0;
  h.dialogs.length = 0;
  h.dialogsShown.length = 0;
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const call = (cmd, args = {}) => h.backend.call(cmd, args);
const calls = (cmd, label) => h.calls.filter((c) => c.cmd === cmd && c.label === label);
const loads = (label, lane) => calls("cell_load", label).filter((c) => c.args.addr.lane === lane).map((c) => c.args.addr.v);
const sent = (event, label) => calls("shell:emit", label).filter((c) => c.args.event === event).map((c) => c.args.payload);

// The shell's own request to a window, as its close button makes it.
const shell = (page, name, args) =>
  page.evaluate(([n, a]) => window.orvalinTestInvoke(JSON.stringify({ cmd: "shell:" + n, args: a })), [name, args]);

// A fresh single store with three anchors in R1 u1, shown in the main window.
async function openStore() {
  const dir = mkdtempSync(join(tmpdir(), "orv-win-"));
  folders.push(dir);
  const info = await call("local_open", { dir: join(dir, "store"), create: true });
  await call("realm_create", { realm: 0, name: "Book", long: "" });
  for (const text of ["# One", "# Two", "# Three"]) await call("anchor_new", { realm: 1, u: 1, text });
  h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 } };
  const main = await h.open("main");
  await main.waitForSelector(".app .topbar");
  await main.evaluate(async (src) => {
    window.app = await import(src);
  }, APP());
  await main.evaluate((s) => window.app.setSession(s), info);
  await main.waitForSelector(".view-workspace");
  await atAnchor(main, 1);
  return main;
}

const selected = (page, sel) => page.evaluate((s) => document.querySelector(s)?.value ?? null, sel);
const atAnchor = (page, k, scope = ".view-workspace") =>
  until(async () => (await selected(page, scope + " .a-sel")) === String(k), `anchor ${k} selected`);
const text = (page, scope = "") =>
  page.evaluate((s) => document.querySelector(s + " .pane-NL .cm-content")?.innerText ?? null, scope);
const showing = (page, t, scope = "") => until(async () => (await text(page, scope)) === t, `the pane to show ${t}`);
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) => t.textContent));

// Detaches NL of the main window and waits for its window's bar.
async function detachNL(main) {
  await main.click(".view-workspace .pane-NL .detach");
  await until(() => h.windows.has(NL), "the pane window");
  const pw = h.page(NL);
  await pw.waitForSelector(".pane-window .pane-nav:not([hidden])");
  return pw;
}

async function type(page, keys) {
  await page.click(".pane-NL .cm-content");
  await page.keyboard.press("Control+End");
  await page.keyboard.type(keys);
  await page.waitForSelector(".pane-NL.is-dirty");
}

test("extra workspace windows take the smallest free number from 2, start at the position and keep their settings to themselves", async () => {
  const main = await openStore();
  await main.click(".view-workspace .next");
  await atAnchor(main, 2);
  await main.click(".view-workspace .ws-new");
  await until(() => h.windows.has("ws-2"), "window 2");
  const ws2 = h.page("ws-2");
  await ws2.waitForSelector(".app.ws-window > .view-workspace");
  assert.equal(calls("shell:window_create", "main")[0].args.url, `index.html#ws/2/1/1/${vOf(2, 1)}`);
  assert.equal(h.windows.get("ws-2").title, "Orvalin – Window 2");
  assert.deepEqual(
    [h.windows.get("ws-2").options.width, h.windows.get("ws-2").options.minWidth],
    [1280, 640],
  );
  await ws2.waitForSelector(".app.ws-window > .view-workspace");
  await atAnchor(ws2, 2);
  await showing(ws2, "# Two");
  assert.equal(await ws2.locator(".sidebar, .topbar").count(), 0, "no shell around the workspace");

  // Its settings changes stay in memory.
  await ws2.click('.ws-layout [data-layout="stacked"]');
  await sleep(500);
  assert.equal(calls("settings_save", "ws-2").length, 0);
  assert.notEqual(h.settings.paneLayout, "stacked");

  // A move is remembered for the window's label.
  await ws2.click(".view-workspace .next");
  await atAnchor(ws2, 3);

  await main.click(".view-workspace .ws-new");
  await until(() => h.windows.has("ws-3"), "window 3");
  await h.page("ws-3").waitForSelector(".ws-window .view-workspace");

  // Window 2 closes; its number is free again.
  await shell(main, "window_close", { label: "ws-2" });
  await until(() => !h.windows.has("ws-2"), "window 2 to close");
  await main.keyboard.press("Control+Shift+KeyN");
  await until(() => h.windows.has("ws-2"), "window 2 again");
  assert.deepEqual([...h.windows.keys()].filter((l) => l.startsWith("ws-")).sort(), ["ws-2", "ws-3"]);
  await h.page("ws-2").close();

  // Without an address in its fragment the window starts where it was last.
  const again = await h.open("ws-2", "#ws/2");
  await atAnchor(again, 3);
  await showing(again, "# Three");
});

test("detaching a side opens its window once; detaching again focuses it; the owner's hint shows and closes it", async () => {
  const main = await openStore();
  const pw = await detachNL(main);
  assert.equal(h.windows.get(NL).title, "Orvalin – NL · Content");
  assert.equal(pw.url().split("#")[1], `pane/NL/1/1/${vOf(1, 1)}/main`);
  await pw.waitForSelector(".app.pane-window .pane-window-body .pane-NL");
  await showing(pw, "# One");
  assert.equal(await pw.locator(".pane-NL .maximize").count(), 0);
  assert.equal(await main.isHidden(".view-workspace .pane-NL"), true);
  assert.equal(await main.isVisible(".view-workspace .detached-hint"), true);
  assert.equal(h.focused, NL);
  assert.ok(calls("menu_enable", NL).at(-1).args.ids.includes("newVersion"), "the pane window's menu items");
  // Mod-Alt-c copies the pane's position.
  await pw.click(".pane-NL .cm-content");
  await pw.keyboard.press("Control+Alt+KeyC");
  await until(async () => (await toasts(pw)).includes("Address copied"), "the copy toast");
  assert.equal(await pw.evaluate(() => navigator.clipboard.readText()), `R1 u1 v${vOf(1, 1)}`);

  // The hidden pane's detach button (as a second request) focuses the window.
  await shell(main, "window_focus", { label: "main" });
  await main.evaluate(() => document.querySelector(".view-workspace .pane-NL .detach").click());
  await until(() => h.focused === NL, "the pane window to be focused");
  assert.equal(calls("shell:window_create", "main").length, 1);
  assert.equal([...h.windows.keys()].filter((l) => l.startsWith("pane-")).length, 1);

  await shell(main, "window_focus", { label: "main" });
  await main.click(".view-workspace .focus-pane");
  await until(() => h.focused === NL, "the hint's show button to focus it");

  // Back to the main window: the window goes without a question, the owner
  // shows the side again.
  await main.click(".view-workspace .back-pane");
  await until(() => !h.windows.has(NL), "the pane window to close");
  await main.waitForSelector(".view-workspace .pane-NL:not([hidden])");
  assert.equal(await main.isHidden(".view-workspace .detached-hint"), true);
  await showing(main, "# One", ".view-workspace");
  assert.deepEqual(h.dialogsShown, []);
});

test("a step in a pane window moves the owner and loads the cell there once; the owner's moves reach the pane window", async () => {
  const main = await openStore();
  const pw = await detachNL(main);
  await showing(pw, "# One");
  await sleep(200);
  h.calls.length = 0;

  await pw.click(".pane-nav .next");
  await atAnchor(main, 2);
  await showing(pw, "# Two");
  await atAnchor(pw, 2, ".pane-nav");
  await sleep(400);
  assert.deepEqual(sent("orvalin:pane-cmd", NL), [{ cmd: "go", p: { realm: 1, u: 1, v: vOf(2, 1) } }]);
  // Started again (a language change), the window shows where it is now.
  assert.equal(pw.url().split("#")[1], `pane/NL/1/1/${vOf(2, 1)}/main`);
  assert.deepEqual(loads(NL, "NL"), [vOf(2, 1)], "the pane window loads once");
  assert.deepEqual(loads("main", "NL"), [], "the owner leaves the detached side to its window");
  assert.deepEqual(loads("main", "NR"), [vOf(2, 1)]);

  // The navigation key of the window does the same.
  h.calls.length = 0;
  await pw.click(".pane-NL .cm-content");
  await pw.keyboard.press("Alt+PageDown");
  await atAnchor(main, 3);
  await showing(pw, "# Three");
  await sleep(400);
  assert.deepEqual(loads(NL, "NL"), [vOf(3, 1)]);
  // No anchor after the last: nothing moves, nothing is sent.
  h.calls.length = 0;
  await pw.click(".pane-nav .next");
  await sleep(300);
  assert.deepEqual(sent("orvalin:pane-cmd", NL), [{ cmd: "step", dir: 1 }]);
  assert.deepEqual(loads(NL, "NL"), []);

  // A move of the owner is shown in the pane window.
  h.calls.length = 0;
  await main.click(".view-workspace .prev");
  await showing(pw, "# Two");
  await atAnchor(pw, 2, ".pane-nav");
  await sleep(300);
  assert.deepEqual(loads(NL, "NL"), [vOf(2, 1)]);

  // Without its owner the window keeps its cell and goes nowhere.
  await main.close();
  h.calls.length = 0;
  await pw.click(".pane-nav .next");
  await sleep(300);
  assert.deepEqual(loads(NL, "NL"), []);
  assert.deepEqual(sent("orvalin:pane-cmd", NL), []);
  assert.equal(await text(pw), "# Two");
  await atAnchor(pw, 2, ".pane-nav");
});

test("a dirty pane window sends its step to the owner and asks before it moves", async () => {
  const main = await openStore();
  const pw = await detachNL(main);
  await showing(pw, "# One");
  await type(pw, " changed");
  h.calls.length = 0;
  h.dialogs.push("cancel"); // Discard
  await pw.click(".pane-nav .next");
  await atAnchor(main, 2);
  await showing(pw, "# Two");
  assert.deepEqual(sent("orvalin:pane-cmd", NL), [{ cmd: "step", dir: 1 }]);
  assert.equal(h.dialogsShown.length, 1);
  assert.equal(h.dialogsShown[0].label, NL);
  assert.equal(h.dialogsShown[0].options.text, "NL has unsaved changes. Save?");
  // Discarded: the store keeps its text.
  assert.equal((await call("cell_load", { addr: { realm: 1, u: 1, v: vOf(1, 1), lane: "NL" } })).text, "# One");
});

test("a new anchor and a new version asked for in a pane window are made by the owner and the pane window", async () => {
  const main = await openStore();
  const pw = await detachNL(main);
  await showing(pw, "# One");

  // New version: the owner hands it back to the window with the text.
  await pw.click(".pane-nav .new-version");
  await until(async () => (await selected(main, ".view-workspace .ver-sel")) === String(vOf(1, 2)), "the owner at V2");
  await until(async () => (await selected(pw, ".pane-nav .ver-sel")) === String(vOf(1, 2)), "the window at V2");
  assert.ok((await toasts(main)).includes("V2 created."));
  assert.equal((await call("cell_load", { addr: { realm: 1, u: 1, v: vOf(1, 2), lane: "NL" } })).text, "# One");

  // The older version, reached from the window, is read-only there.
  await pw.click(".pane-nav .ver-prev");
  await until(async () => (await selected(main, ".view-workspace .ver-sel")) === String(vOf(1, 1)), "the owner at V1");
  await pw.waitForSelector(".pane-NL .pane-banner .adopt");

  // New anchor: the window writes it and the owner moves to it.
  await pw.click(".pane-nav .new-anchor");
  await pw.waitForSelector(".pane-NL .pane-state.st-new");
  await pw.click(".pane-NL .cm-content");
  await pw.keyboard.type("# Four");
  await pw.keyboard.press("Control+KeyS");
  await atAnchor(main, 4);
  await atAnchor(pw, 4, ".pane-nav");
  await showing(pw, "# Four");
  assert.ok((await toasts(main)).includes("Anchor 4 created."));
});

test("closing a dirty pane window asks to save, then the owner takes the side back and loads its position", async () => {
  const main = await openStore();
  const pw = await detachNL(main);
  await showing(pw, "# One");
  await type(pw, " and more");
  h.dialogs.push("ok"); // Save
  await shell(main, "window_close", { label: NL });
  await until(() => !h.windows.has(NL), "the pane window to close");
  assert.equal(h.dialogsShown.length, 1);
  assert.equal(h.dialogsShown[0].label, NL);
  assert.equal((await call("cell_load", { addr: { realm: 1, u: 1, v: vOf(1, 1), lane: "NL" } })).text, "# One and more");
  await main.waitForSelector(".view-workspace .pane-NL:not([hidden])");
  await showing(main, "# One and more", ".view-workspace");
  assert.ok((await toasts(main)).includes("NL is back in the main window"));
  assert.equal(await main.isHidden(".view-workspace .detached-hint"), true);
});

test("closing the session first closes the windows with panes, whose questions can still save", async () => {
  const main = await openStore();
  const pw = await detachNL(main);
  await showing(pw, "# One");
  await type(pw, " kept");
  await main.click(".view-workspace .ws-new");
  await until(() => h.windows.has("ws-2"), "the extra workspace window");
  await h.page("ws-2").waitForSelector(".ws-window .pane-NL");
  h.dialogs.push("ok"); // Save, asked in the pane window
  await main.click(".topbar .session-end");
  await main.waitForSelector(".view-start:not([hidden])");
  assert.equal(h.windows.has(NL), false);
  assert.equal(h.windows.has("ws-2"), false);
  assert.deepEqual(
    h.dialogsShown.map((d) => d.label),
    [NL],
  );
  // The save went in before the session closed.
  const closedAt = h.calls.findIndex((c) => c.cmd === "session_close");
  const savedAt = h.calls.findIndex((c) => c.cmd === "cell_save" && c.label === NL);
  assert.ok(savedAt >= 0 && savedAt < closedAt, "the pane saved before the session closed");
  const dir = folders[folders.length - 1];
  await call("local_open", { dir: join(dir, "store"), create: false });
  assert.equal((await call("cell_load", { addr: { realm: 1, u: 1, v: vOf(1, 1), lane: "NL" } })).text, "# One kept");
});
