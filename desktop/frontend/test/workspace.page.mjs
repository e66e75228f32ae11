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
import { Harness, assetPath } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, what, tries = 300) {
  for (let i = 0; i < tries; i++) {
    if (await fn()) return;
    await sleep(20);
  }
  assert.fail("timed out waiting for " + what);
}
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

test("smoke: a realm with two anchors shows the first one and steps to the next", async () => {
  const page = await single(async () => {
    await realm("Book");
    await anchor(1, 1, "# One");
    await anchor(1, 1, "# Two");
  });
  await atV(page, vOf(1, 1));
  assert.deepEqual(await bar(page), { realm: "1", u: "1", k: "1", v: String(vOf(1, 1)), of: "of 1" });
  await page.click(".view-workspace .next");
  await atV(page, vOf(2, 1));
  await page.screenshot({ path: "/tmp/ws-shot.png" });
});
