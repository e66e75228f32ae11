// The start view on the built bundle against the real back end (the command
// bridge): the first tab, local folders and the recent list, connecting to
// a real server started in a second bridge (probe, trust questions, saved
// sign-in, saved connections), working offline, removing a connection,
// setting up and starting a hosted server, and the backup list.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { CommandError, Harness, recordToasts, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const tmp = mkdtempSync(join(tmpdir(), "orv-start-"));

// Commands the test answers or holds itself: cmd → async (args) => value |
// Harness.PASS.
const fakes = new Map();
async function handler(cmd, args) {
  const f = fakes.get(cmd);
  return f ? f(args) : Harness.PASS;
}

// Holds `cmd` until the returned function is called, then answers it as
// before.
function hold(cmd) {
  let release;
  const gate = new Promise((r) => (release = r));
  const answer = fakes.get(cmd);
  fakes.set(cmd, async (args) => {
    await gate;
    return answer ? answer(args) : Harness.PASS;
  });
  return () => {
    if (answer) fakes.set(cmd, answer);
    else fakes.delete(cmd);
    release();
  };
}

let h;
let accepted;
before(async () => {
  h = await Harness.start({ dist, bridge: true, handler });
  await recordToasts(h.context, { objects: true });
  accepted = { version: (await h.backend.call("eula_text")).version, at: 1700000000000 };
});
after(async () => {
  if (h) await h.close();
  rmSync(tmp, { recursive: true, force: true });
});
afterEach(async () => {
  for (const label of [...h.windows.keys()]) await h.page(label).close();
  fakes.clear();
  h.calls.length = 0;
  h.dialogs.length = 0;
  h.dialogsShown.length = 0;
  if ((await h.backend.call("server_status")).running) await h.backend.call("server_stop");
  else await h.backend.call("session_close");
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const calls = (cmd) => h.calls.filter((c) => c.cmd === cmd);
let folders = 0;
const folder = (name) => join(tmp, `${name}-${++folders}`);

// The main window at the start view with this settings file.
async function openStart(file = {}) {
  h.settings = { language: "en", eulaAccepted: accepted, ...file };
  const page = await h.open("main");
  await page.waitForSelector(".start");
  return page;
}

const toasts = (page) => page.evaluate(() => window.toasts);
async function lastToast(page) {
  await until(async () => (await toasts(page)).length > 0, "a toast");
  return (await toasts(page)).at(-1);
}
async function entered(page, mode) {
  await page.waitForSelector(".view-workspace:not([hidden])");
  assert.equal(await page.isHidden(".view-start"), true);
  assert.equal((await h.backend.call("session_info")).mode, mode);
}
// The settings file once the pages' 300 ms of collecting changes are over.
async function saved(fn, what) {
  await until(() => fn(h.settings), what);
  return h.settings;
}
// Clicks `selector` while `cmd` is held: the button is busy until it ends.
async function busyClick(page, selector, cmd) {
  const release = hold(cmd);
  await page.click(selector);
  await until(() => calls(cmd).length > 0, cmd);
  assert.deepEqual(await page.$eval(selector, (b) => [b.disabled, b.classList.contains("busy")]), [true, true]);
  release();
  await until(async () => !(await page.$eval(selector, (b) => b.disabled)), selector + " to be free");
  assert.equal(await page.$eval(selector, (b) => b.classList.contains("busy")), false);
}

const CONN = { label: "Redaktion", server: "h.example:49494", user: "anna", dir: "/nowhere/conn-1", fingerprint: "AA:BB", serverName: "Nord" };

test("the first tab: client only with connections and no recent folder; the folder fields' placeholder; one card per tab", async () => {
  // The rule's whole table is a unit test; here the two sides of it.
  let page = await openStart({ connections: [CONN] });
  const seen = () =>
    page.evaluate(() => ({
      on: [...document.querySelectorAll(".start .tabs .on")].map((b) => b.dataset.tab),
      shown: [...document.querySelectorAll(".start .card")].filter((c) => !c.hidden).map((c) => c.className),
    }));
  assert.deepEqual(await seen(), { on: ["client"], shown: ["card tab-client"] });
  await page.close();
  page = await openStart({ connections: [CONN], recentDirs: ["", "/data/b", "/data/c"] });
  assert.deepEqual(await seen(), { on: ["single"], shown: ["card tab-single"] });
  assert.equal(await page.inputValue(".start .dir"), "/data/b");
  for (const input of [".dir", ".adir", ".sdir"]) {
    assert.equal(await page.getAttribute(".start " + input, "placeholder"), "/home/…/orvalin-data");
  }
  assert.deepEqual(await page.$$eval(".start .tabs button", (bs) => bs.map((b) => b.textContent)), [
    "Standalone",
    "Client",
    "Server",
    "Archive",
  ]);
  await page.click('.start .tabs [data-tab="archive"]');
  assert.deepEqual(await page.$$eval(".start .card:not([hidden])", (cs) => cs.map((c) => c.className)), ["card tab-archive"]);
  assert.equal(await page.getAttribute('.start .tabs [data-tab="archive"]', "aria-selected"), "true");
});

test("a folder is created and opened, goes first in the recent list (six at most), and a failure is a toast", async () => {
  const made = folder("made");
  const old = ["/r/1", "/r/2", "/r/3", "/r/4", "/r/5", "/r/6"];
  let page = await openStart({ recentDirs: old });
  // The chooser writes into the field; a cancelled one changes nothing.
  h.dialogs.push(made, null);
  await page.click(".start .browse");
  await until(async () => (await page.inputValue(".start .dir")) === made, "the chosen folder");
  assert.deepEqual(h.dialogsShown[0].options, { directory: true, multiple: false });
  await page.click(".start .browse");
  await until(() => h.dialogs.length === 0 && h.dialogsShown.length === 2, "the second chooser");
  await sleep(50);
  assert.equal(await page.inputValue(".start .dir"), made);

  await page.fill(".start .dir", "  " + made + " ");
  await busyClick(page, ".start .create", "local_open");
  await entered(page, "single");
  assert.deepEqual(calls("local_open")[0].args, { dir: made, create: true });
  assert.deepEqual((await saved((s) => s.recentDirs[0] === made, "the recent folder")).recentDirs, [made, ...old.slice(0, 5)]);

  // Opening it again moves it to the front without a copy.
  await page.close();
  await h.backend.call("session_close");
  page = await openStart({ recentDirs: ["/r/1", made, "/r/2"] });
  await page.fill(".start .dir", made);
  await page.click(".start .open");
  await entered(page, "single");
  assert.deepEqual(calls("local_open").at(-1).args, { dir: made, create: false });
  assert.deepEqual((await saved((s) => s.recentDirs[0] === made, "the moved folder")).recentDirs, [made, "/r/1", "/r/2"]);

  // A relative folder and a folder without a store: toasts of 8 s; the
  // session, the field and the list stay.
  await page.close();
  await h.backend.call("session_close");
  page = await openStart({ recentDirs: ["/r/1"] });
  for (const [dir, text] of [
    ["relative/folder", /folder/i],
    [folder("empty"), /./],
  ]) {
    await page.fill(".start .dir", dir);
    await page.click(".start .open");
    const t = await lastToast(page);
    assert.equal(t.kind, "error");
    assert.equal(t.ms, 8000);
    assert.match(t.text, text);
    await page.evaluate(() => (window.toasts.length = 0));
    assert.equal(await page.inputValue(".start .dir"), dir);
  }
  assert.equal(await page.isVisible(".view-start"), true);
  assert.equal(await h.backend.call("session_info"), null);
  assert.deepEqual(h.settings.recentDirs, ["/r/1"]);
});

test("the recent list: a row fills the field, removing the shown folder empties it, clear empties both", async () => {
  const page = await openStart({ recentDirs: ["/r/a", " ", "/r/b", "/r/c"] });
  const rows = () => page.$$eval(".start .recent-dir", (bs) => bs.map((b) => [b.dataset.dir, b.textContent]));
  assert.deepEqual(await rows(), [
    ["/r/a", "/r/a"],
    ["/r/b", "/r/b"],
    ["/r/c", "/r/c"],
  ]);
  assert.equal(await page.textContent(".start .recent-head .dim"), "Recently used");
  assert.equal(await page.getAttribute('.start .recent-del[data-dir="/r/b"]', "title"), "Remove from list");
  assert.equal(await page.getAttribute('.start .recent-del[data-dir="/r/b"]', "aria-label"), "Remove from list");

  await page.click('.start .recent-dir[data-dir="/r/b"]');
  assert.equal(await page.inputValue(".start .dir"), "/r/b");
  assert.equal(calls("local_open").length, 0, "a row opens nothing");
  await page.click('.start .recent-del[data-dir="/r/c"]');
  assert.equal(await page.inputValue(".start .dir"), "/r/b", "another folder's removal leaves the field");
  await page.fill(".start .dir", " /r/b ");
  await page.click('.start .recent-del[data-dir="/r/b"]');
  assert.equal(await page.inputValue(".start .dir"), "");
  assert.deepEqual(await rows(), [["/r/a", "/r/a"]]);
  await saved((s) => s.recentDirs.length === 2, "the removals");
  assert.deepEqual(h.settings.recentDirs, ["/r/a", " "]);

  await page.click(".start .recent-dir");
  await page.click(".start .recent-clear");
  assert.equal(await page.inputValue(".start .dir"), "");
  assert.equal(await page.isHidden(".start .recent"), true);
  await saved((s) => s.recentDirs.length === 0, "the cleared list");
});

// ---- connections ----

let server = null; // {bridge, addr, fp}
async function realServer() {
  if (server) return server;
  const bridge = await Harness.bridge();
  const dir = folder("server");
  const fp = await bridge.call("server_init", { dir, admin: "admin", password: "geheim123", names: [], serverName: "Testserver" });
  await bridge.call("server_start", { dir, listen: "127.0.0.1:0" });
  const { addr } = await bridge.call("server_status");
  server = { bridge, addr, fp };
  return server;
}

async function answerDialog(answer) {
  const shown = h.dialogsShown.length;
  h.dialogs.push(answer);
  return async () => {
    await until(() => h.dialogsShown.length > shown, "the question");
    return h.dialogsShown[shown].options;
  };
}

test("connect: missing fields, the new server's question, declining, trusting, the saved sign-in, the label rules", async () => {
  const { addr, fp } = await realServer();
  const base = folder("base");
  let page = await openStart({ clientBase: base });
  await page.click('.start .tabs [data-tab="client"]');
  assert.equal(await page.inputValue(".start .conn-sel"), "-1");
  assert.deepEqual(await page.$$eval(".start .conn-sel option", (os) => os.map((o) => [o.value, o.textContent])), [
    ["-1", "New connection…"],
  ]);
  assert.equal(await page.isHidden(".start .forget"), true);
  assert.equal(await page.isHidden(".start .conn-dir"), true);

  // Without server or user nothing is called, by button or by Enter.
  await page.fill(".start .srv", addr);
  await page.press(".start .pw", "Enter");
  await page.fill(".start .srv", "");
  await page.fill(".start .user", "admin");
  await page.click(".start .connect");
  assert.deepEqual(
    (await toasts(page)).map((t) => [t.text, t.kind, t.ms]),
    [
      ["Please enter a server and a user.", "error", 4500],
      ["Please enter a server and a user.", "error", 4500],
    ],
  );
  assert.equal(calls("client_probe").length, 0);

  // The first connection asks; declined, it ends without a word.
  await page.fill(".start .srv", " " + addr + " ");
  await page.fill(".start .pw", "geheim123");
  let question = await answerDialog("cancel");
  await page.click(".start .connect");
  const asked = await question();
  assert.deepEqual(asked, {
    title: "Orvalin",
    kind: "info",
    buttons: { ok: "Trust", cancel: "Cancel" },
    text: `New server ${addr}.\n\nFingerprint:\n${fp}\n\nTrust this server? Your password is only sent after that.`,
  });
  await until(async () => !(await page.$eval(".start .connect", (b) => b.disabled)), "the end of the attempt");
  assert.deepEqual(calls("client_probe")[0].args, { server: addr, base });
  assert.equal(calls("client_trust").length + calls("client_connect").length, 0);
  assert.equal((await toasts(page)).length, 2, "no toast for a declined question");
  assert.equal(await page.inputValue(".start .pw"), "geheim123");

  // Trusted: the folder is made, the password sent, the connection saved
  // with the address as label until the server's name is known.
  question = await answerDialog("ok");
  await busyClick(page, ".start .connect", "client_connect");
  await question();
  await entered(page, "client");
  const trust = calls("client_trust")[0].args;
  assert.deepEqual(trust, { server: addr, base, label: addr, fingerprint: fp });
  const connect = calls("client_connect")[0].args;
  assert.deepEqual({ ...connect, dir: "" }, { server: addr, user: "admin", password: "geheim123", dir: "" });
  assert.ok(connect.dir.startsWith(base + "/"), connect.dir);
  assert.equal(await page.inputValue(".start .pw"), "");
  const first = { label: "Testserver", server: addr, user: "admin", dir: connect.dir, fingerprint: fp, serverName: "Testserver" };
  const file = await saved((s) => s.connections?.[0]?.serverName === "Testserver", "the saved connection");
  assert.deepEqual(file.connections, [first]);

  // Next time: the client tab, the connection chosen and filled, no
  // question (the folder is trusted), the saved sign-in with an empty
  // password; a label the user typed stays.
  await page.close();
  await h.backend.call("session_close");
  page = await openStart({ clientBase: base, connections: [first, CONN] });
  assert.equal(await page.isVisible(".start .tab-client"), true);
  assert.equal(await page.inputValue(".start .conn-sel"), "0");
  assert.deepEqual(await page.$$eval(".start .conn-sel option", (os) => os.map((o) => o.textContent)), [
    "New connection…",
    `Testserver · admin @ ${addr}`,
    "Redaktion · anna @ h.example:49494",
  ]);
  assert.deepEqual(
    await Promise.all([".label", ".srv", ".user", ".pw"].map((s) => page.inputValue(".start " + s))),
    ["Testserver", addr, "admin", ""],
  );
  assert.equal(await page.textContent(".start .conn-dir"), "Folder of this connection: " + connect.dir);
  assert.equal(await page.textContent(".start .conn-dir code"), connect.dir);
  await page.fill(".start .label", "Redaktion Nord");
  h.calls.length = 0;
  await page.press(".start .pw", "Enter");
  await entered(page, "client");
  assert.equal(h.dialogsShown.length, 2, "nothing more was asked");
  assert.equal(calls("client_trust").length, 0);
  assert.deepEqual(calls("client_connect")[0].args, { server: addr, user: "admin", password: "", dir: connect.dir });
  const named = { ...first, label: "Redaktion Nord" };
  assert.deepEqual((await saved((s) => s.connections[0].label === "Redaktion Nord", "the new label")).connections, [named, CONN]);

  // A wrong password: a toast of 10 s, the form stays as it was.
  await page.close();
  await h.backend.call("session_close");
  page = await openStart({ clientBase: base, connections: [named] });
  await page.fill(".start .pw", "falsch-falsch");
  await page.click(".start .connect");
  const t = await lastToast(page);
  assert.deepEqual([t.kind, t.ms], ["error", 10000]);
  assert.equal(await page.inputValue(".start .pw"), "falsch-falsch");
  assert.equal(await h.backend.call("session_info"), null);
});

test("connect: a changed certificate asks with the warning and gets a folder of its own; twenty connections at most", async () => {
  const { addr, fp } = await realServer();
  const old = { label: "Alt", server: addr, user: "admin", dir: "/nowhere/old", fingerprint: "00:11:22", serverName: "Testserver" };
  const others = Array.from({ length: 19 }, (_, i) => ({ ...CONN, label: "C" + i, dir: "/nowhere/c" + i }));
  const base = folder("base");
  const page = await openStart({ clientBase: base, connections: [old, ...others] });
  assert.equal(await page.inputValue(".start .conn-sel"), "0");
  await page.fill(".start .pw", "geheim123");
  const question = await answerDialog("ok");
  await page.click(".start .connect");
  assert.deepEqual(await question(), {
    title: "Orvalin",
    kind: "warning",
    buttons: { ok: "Trust", cancel: "Cancel" },
    text:
      `Warning: The server ${addr} presents a DIFFERENT certificate than before.\n\nBefore: 00:11:22\nNow: ${fp}\n\n` +
      "That’s expected if the server was set up again. Otherwise, someone might be intercepting the connection. " +
      "Only trust it if you’re sure. The new server gets its own folder.",
  });
  await entered(page, "client");
  const dir = calls("client_trust").length === 1 && calls("client_connect")[0].args.dir;
  assert.ok(dir.startsWith(base + "/"));
  // The new record goes first beside the old one; the oldest of twenty
  // goes. The label typed ("Alt") stays; the name is the one seen before.
  const file = await saved((s) => s.connections[0].dir === dir, "the new connection");
  assert.equal(file.connections.length, 20);
  assert.deepEqual(file.connections[0], { label: "Alt", server: addr, user: "admin", dir, fingerprint: fp, serverName: "Testserver" });
  assert.deepEqual(file.connections.slice(1), [old, ...others.slice(0, 18)]);
});

test("offline needs a saved connection; removing a connection asks and keeps the other options right", async () => {
  const { addr } = await realServer();
  // A real connection folder with a mirror: connect once.
  const base = folder("base");
  let page = await openStart({ clientBase: base });
  await page.click('.start .tabs [data-tab="client"]');
  await page.fill(".start .srv", addr);
  await page.fill(".start .user", "admin");
  await page.fill(".start .pw", "geheim123");
  h.dialogs.push("ok");
  await page.click(".start .connect");
  await entered(page, "client");
  const real = (await saved((s) => s.connections?.length === 1 && s.connections[0].serverName, "the connection")).connections[0];
  await page.close();
  await h.backend.call("session_close");

  const gone = { ...CONN, label: "Weg", dir: folder("missing") };
  page = await openStart({ connections: [gone, CONN, real] });
  h.dialogsShown.length = 0;
  // Without a selected connection: a toast of 8 s, nothing called.
  await page.selectOption(".start .conn-sel", "-1");
  assert.deepEqual(
    await Promise.all([".label", ".srv", ".user"].map((s) => page.inputValue(".start " + s))),
    ["", "", ""],
  );
  assert.equal(await page.evaluate(() => document.activeElement.className), "label");
  await page.click(".start .offline");
  const t = await lastToast(page);
  assert.deepEqual(t, {
    text: "Working offline requires a saved connection. Please select a connection first (one that has been online at least once).",
    kind: "error",
    ms: 8000,
  });
  assert.equal(calls("client_offline").length, 0);

  // A connection whose folder is gone: the command's error for 10 s.
  await page.selectOption(".start .conn-sel", "0");
  assert.equal(await page.evaluate(() => document.activeElement.className), "pw");
  await page.click(".start .offline");
  await until(async () => (await toasts(page)).length === 2, "the second toast");
  assert.deepEqual((await toasts(page)).slice(1).map((x) => [x.kind, x.ms]), [["error", 10000]]);
  assert.equal(await h.backend.call("session_info"), null);

  // Removing asks; Cancel keeps it, the removal leaves "New connection…"
  // and the other options still choose their own connections.
  await page.selectOption(".start .conn-sel", "1");
  h.dialogs.push("cancel", "ok");
  await page.click(".start .forget");
  await until(() => h.dialogsShown.length === 1, "the question");
  assert.deepEqual(h.dialogsShown[0].options, {
    title: "Orvalin",
    kind: "warning",
    buttons: { ok: "Remove connection", cancel: "Cancel" },
    text: "Remove the connection “Redaktion” from the list? The folder /nowhere/conn-1 with the mirror and local data stays on disk; you can delete it yourself.",
  });
  await sleep(50);
  assert.equal(await page.inputValue(".start .conn-sel"), "1");
  await page.click(".start .forget");
  await until(async () => (await page.inputValue(".start .conn-sel")) === "-1", "the removal");
  assert.deepEqual(
    await Promise.all([".label", ".srv", ".user"].map((s) => page.inputValue(".start " + s))),
    ["", "", ""],
  );
  assert.equal(await page.isHidden(".start .forget"), true);
  assert.equal(await page.isHidden(".start .conn-dir"), true);
  assert.deepEqual((await saved((s) => s.connections.length === 2, "the removal")).connections, [gone, real]);
  const options = await page.$$eval(".start .conn-sel option", (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [
    ["-1", "New connection…"],
    ["0", "Weg · anna @ h.example:49494"],
    ["1", `${real.label} · admin @ ${addr}`],
  ]);

  // Offline on the real connection: the session, and the connection first.
  await page.selectOption(".start .conn-sel", "1");
  assert.equal(await page.inputValue(".start .srv"), addr);
  await busyClick(page, ".start .offline", "client_offline");
  await entered(page, "offline");
  assert.deepEqual(calls("client_offline").at(-1).args, { server: addr, user: "admin", dir: real.dir });
  assert.deepEqual((await saved((s) => s.connections[0].dir === real.dir, "the move")).connections, [real, gone]);
});

test("server set-up: the name, the passwords and the host names are checked; set up, then started", async () => {
  const page = await openStart({ serverDir: "/srv/orvalin", serverListen: "0.0.0.0:5000" });
  await page.click('.start .tabs [data-tab="server"]');
  assert.equal(await page.inputValue(".start .sdir"), "/srv/orvalin");
  assert.equal(await page.inputValue(".start .listen"), "0.0.0.0:5000");
  assert.equal(await page.getAttribute(".start .listen", "placeholder"), "0.0.0.0:49494");
  const dir = folder("hosted");
  await page.fill(".start .sdir", " " + dir + " ");
  await page.click(".start .setup summary");
  await page.fill(".start .admin", " admin ");
  await page.fill(".start .apw", "geheim123");
  await page.fill(".start .apw2", "geheim123");
  assert.equal(await page.getAttribute(".start .sname", "maxlength"), "60");

  // The field keeps 60 characters; a longer name reaching the check (set
  // by script) is refused like blanks and a tab.
  const refused = ["x".repeat(61), "   ", "Nord\tSüd", ""];
  for (const name of refused) {
    await page.evaluate((v) => (document.querySelector(".start .sname").value = v), name);
    await page.click(".start .setup-do");
    const t = await lastToast(page);
    assert.deepEqual(t, {
      text: "Please enter a server name (1–60 characters, no control characters).",
      kind: "error",
      ms: 8000,
    });
    assert.equal(await page.evaluate(() => document.activeElement.className), "sname");
    await page.evaluate(() => (window.toasts.length = 0));
  }
  const name = "北".repeat(60);
  await page.fill(".start .sname", name);
  await page.fill(".start .apw2", "geheim124");
  await page.click(".start .setup-do");
  assert.deepEqual(await lastToast(page), { text: "The passwords don’t match.", kind: "error", ms: 4500 });
  assert.equal(calls("server_init").length, 0);
  await page.evaluate(() => (window.toasts.length = 0));

  await page.fill(".start .apw2", "geheim123");
  await busyClick(page, ".start .setup-do", "server_init");
  const t = await lastToast(page);
  assert.deepEqual(calls("server_init")[0].args, { dir, admin: "admin", password: "geheim123", names: [], serverName: name });
  const print = await page.textContent(".start .fp");
  const fp = /^Server set up\. CA fingerprint \(SHA-256\): ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})$/.exec(print)?.[1];
  assert.ok(fp, print);
  assert.deepEqual(t, { text: `Server set up. CA fingerprint (SHA-256): ${fp.slice(0, 23)} …`, kind: "ok", ms: 8000 });
  assert.deepEqual(await Promise.all([".apw", ".apw2"].map((s) => page.inputValue(".start " + s))), ["", ""]);
  assert.equal((await saved((s) => s.serverDir === dir, "the server folder")).serverDir, dir);
  assert.equal(await h.backend.call("session_info"), null, "set up, not started");

  // The host names as a list; a second set-up on the same folder fails
  // with a toast of 10 s.
  await page.fill(".start .names", " a.example, ,10.0.0.1 ,");
  await page.fill(".start .apw", "geheim123");
  await page.fill(".start .apw2", "geheim123");
  await page.evaluate(() => (window.toasts.length = 0));
  await page.click(".start .setup-do");
  assert.deepEqual(calls("server_init")[1].args.names, ["a.example", "10.0.0.1"]);
  assert.deepEqual(((x) => [x.kind, x.ms])(await lastToast(page)), ["error", 10000]);

  // A start that fails, then one that runs.
  await page.evaluate(() => (window.toasts.length = 0));
  await page.fill(".start .sdir", folder("nothing"));
  await page.click(".start .start-srv");
  assert.deepEqual(((x) => [x.kind, x.ms])(await lastToast(page)), ["error", 10000]);
  assert.equal(await h.backend.call("session_info"), null);
  await page.fill(".start .sdir", dir);
  await page.fill(".start .listen", " 127.0.0.1:0 ");
  await busyClick(page, ".start .start-srv", "server_start");
  await entered(page, "server");
  assert.deepEqual(calls("server_start").at(-1).args, { dir, listen: "127.0.0.1:0" });
  const file = await saved((s) => s.serverListen === "127.0.0.1:0", "the listen address");
  assert.equal(file.serverDir, dir);
});

test("the backup list: its rows, none, a failure; a real backup opens read only", async () => {
  const page = await openStart();
  await page.click('.start .tabs [data-tab="archive"]');
  const when = [Date.UTC(2026, 2, 4, 9, 30, 5), Date.UTC(2026, 1, 1, 12, 0, 0), Date.UTC(2026, 0, 2, 3, 4, 5)];
  fakes.set("archive_list", async () => ({
    root: "/b/Orvalin-Sicherung",
    items: [
      { folder: "f1", ts_ms: when[0], kind: "voll", chain: 1, no: 1, bytes: 2516582 },
      { folder: "f2", ts_ms: when[1], kind: "kompakt", chain: 2, no: 7, bytes: 3145728 },
      { folder: "f3", ts_ms: when[2], kind: "teil", chain: 3, no: 12, bytes: 900 },
    ],
  }));
  await page.fill(".start .adir", " /b ");
  await busyClick(page, ".start .arch-list", "archive_list");
  assert.deepEqual(calls("archive_list")[0].args, { dir: "/b" });
  const dates = await page.evaluate(
    (ts) => ts.map((t) => new Intl.DateTimeFormat("en-US", { dateStyle: "short", timeStyle: "medium" }).format(t)),
    when,
  );
  const rows = () =>
    page.$$eval(".start .arch-row", (rs) =>
      rs.map((r) => {
        const radio = r.querySelector('input[type="radio"]');
        return [radio.name, radio.value, radio.dataset.ts, radio.checked, r.querySelector("span").textContent];
      }),
    );
  assert.deepEqual(await rows(), [
    ["arch", "f1", String(when[0]), true, `${dates[0]} · Full · K1 · 1 · 2.4 MiB`],
    ["arch", "f2", String(when[1]), false, `${dates[1]} · Compaction · 3 MiB`],
    ["arch", "f3", String(when[2]), false, `${dates[2]} · Part · K3 · 12 · 900 B`],
  ]);
  assert.equal(await page.textContent(".start .arch-items > p"), "Choose a state in /b/Orvalin-Sicherung");
  // Opening fails: a toast of 10 s, the list stays.
  fakes.set("archive_open", async () => {
    throw new CommandError({ code: "NOT_FOUND", key: "NOT_FOUND.backup_book", params: { dir: "/b" }, message: "" });
  });
  await page.check(".start .arch-row:nth-child(3) input");
  await page.click(".start .arch-open");
  assert.deepEqual(((x) => [x.kind, x.ms])(await lastToast(page)), ["error", 10000]);
  assert.deepEqual(calls("archive_open")[0].args, { dir: "/b", folder: "f3", label: dates[2] });
  assert.equal(await page.locator(".start .arch-row").count(), 3);
  fakes.delete("archive_open");
  h.calls.length = 0;

  fakes.set("archive_list", async () => ({ root: "/b/Orvalin-Sicherung", items: [] }));
  await page.click(".start .arch-list");
  await until(async () => (await page.textContent(".start .arch-items")) === "There are no backups there.", "no backups");

  // A real list fails on a folder without a backup book: emptied, 8 s.
  fakes.delete("archive_list");
  await page.click(".start .arch-list");
  await page.fill(".start .adir", folder("nobackup"));
  await page.click(".start .arch-list");
  assert.deepEqual(((x) => [x.kind, x.ms])(await lastToast(page)), ["error", 8000]);
  assert.equal(await page.$eval(".start .arch-items", (e) => e.childElementCount), 0);

  // A real backup made by another process; its second item chosen.
  const maker = await Harness.bridge();
  const store = folder("backed");
  const target = folder("target");
  mkdirSync(target);
  await maker.call("local_open", { dir: store, create: true });
  await maker.call("backup_call", { op: "backup_settings_set", args: { dir: target } });
  await maker.call("backup_call", { op: "backup_now", args: {} });
  await maker.call("realm_create", { realm: 2, name: "Zwei", long: "" });
  await maker.call("backup_call", { op: "backup_now", args: {} });
  await maker.close();
  await page.fill(".start .adir", target);
  await page.click(".start .arch-list");
  await page.waitForSelector(".start .arch-row");
  const real = await rows();
  assert.equal(real.length, 2);
  assert.match(real[1][4], / · Full · K1 · 1 · /);
  await page.check(".start .arch-row:nth-child(2) input");
  await busyClick(page, ".start .arch-open", "archive_open");
  await entered(page, "mirror");
  const label = real[1][4].split(" · ")[0];
  assert.deepEqual(calls("archive_open")[0].args, { dir: target, folder: real[1][1], label });
  assert.equal((await h.backend.call("session_info")).archive, label);
});
