// The attachments window on the built bundle in Chromium with the real back
// end (the command bridge over temporary stores): the older and duplicate
// markers, binding to the anchor and "this anchor only", files dropped on
// the window with a new version among them, a program opened only after
// the warning, the pending rows of an offline session, and the list
// following the workspace window focused last.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { CommandError, Harness, assetPath, recordToasts, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
const START = 100000000;
const vOf = (k) => k * START;

const root = mkdtempSync(join(tmpdir(), "orv-attach-"));
// The bridge opens files with the first xdg-open on its PATH: this one notes
// what it was given instead of starting anything.
const OPENED = join(root, "opened");
mkdirSync(join(root, "bin"));
writeFileSync(join(root, "bin", "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${OPENED}'\n`);
chmodSync(join(root, "bin", "xdg-open"), 0o755);
process.env.PATH = join(root, "bin") + ":" + (process.env.PATH ?? "/usr/bin:/bin");
const opened = () => (existsSync(OPENED) ? readFileSync(OPENED, "utf8").split("\n").filter(Boolean) : []);

let h;
let eula;
// Commands the test answers itself, by name: (args) => value | Harness.PASS.
const overrides = new Map();
const handler = (cmd, args) => (overrides.has(cmd) ? overrides.get(cmd)(args) : Harness.PASS);

before(async () => {
  h = await Harness.start({ dist, bridge: true, handler });
  eula = await h.backend.call("eula_text");
  await recordToasts(h.context);
});
after(async () => {
  if (h) await h.close();
  rmSync(root, { recursive: true, force: true });
});
afterEach(async () => {
  for (const label of [...h.windows.keys()]) await h.page(label).close();
  overrides.clear();
  h.calls.length = 0;
  h.dialogs.length = 0;
  h.dialogsShown.length = 0;
  try {
    await h.backend.call("session_close");
  } catch {
    // no session open
  }
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const call = (cmd, args = {}) => h.backend.call(cmd, args);
const calls = (cmd) => h.calls.filter((c) => c.cmd === cmd);
const sent = (event) => calls("shell:emit").filter((c) => c.args.event === event).map((c) => c.args.payload);
let serial = 0;
const folder = (name) => join(root, `${++serial}-${name}`);

// A file `name` with `text` in a folder of its own.
function file(name, text) {
  const dir = folder("files");
  mkdirSync(dir);
  const p = join(dir, name);
  writeFileSync(p, text);
  return p;
}

// A fresh single store: realm 1 "Books" with u-Bahn 1 "Draft" of three
// anchors and u-Bahn 2 "Notes" of one.
async function openStore() {
  const info = await call("local_open", { dir: folder("store"), create: true });
  await call("realm_create", { realm: 0, name: "Books", long: "" });
  // A new realm comes with u-Bahn 1.
  await call("ubahn_names", { realm: 1, u: 1, short: "Draft", long: "" });
  assert.equal(await call("ubahn_create", { realm: 1, short: "Notes", long: "" }), 2);
  for (const text of ["# One", "# Two", "# Three"]) await call("anchor_new", { realm: 1, u: 1, text });
  await call("anchor_new", { realm: 1, u: 2, text: "# Note" });
  return info;
}

// The attachments window, started with `last` as the main window's
// position in the settings (none: no position known).
async function openWindow(last = null) {
  h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 }, ...(last ? { last } : {}) };
  const page = await h.open("attach", "#anhaenge");
  await page.waitForSelector(".attach-window .aw-list > *");
  return page;
}

// What the list shows: [name, mark or "", meta] per row, or the message.
function rows(page) {
  return page.evaluate(() => {
    const empty = document.querySelector(".aw-list > .aw-empty");
    if (empty) return empty.textContent;
    return [...document.querySelectorAll(".aw-list > .aw-item")].map((r) => [
      r.querySelector(".aw-name").textContent,
      r.querySelector(".aw-mark")?.textContent ?? "",
      r.querySelector(".aw-meta").textContent,
    ]);
  });
}
const names = async (page) => {
  const r = await rows(page);
  return typeof r === "string" ? r : r.map((x) => x[0]);
};
async function showing(page, want, what) {
  let got;
  try {
    await until(async () => JSON.stringify((got = await names(page))) === JSON.stringify(want), what);
  } catch (e) {
    e.message += "; shown: " + JSON.stringify(got);
    throw e;
  }
}

// A workspace window's announcement of its position, as the program
// delivers it to every window.
const announce = (win, realm, u, v) => h.emit("orvalin:pos", { realm, u, v, win });

const toasts = (page) => page.evaluate(() => window.toasts);
async function waitToast(page, kind, text, ms) {
  try {
    await until(async () => (await toasts(page)).some(([k, t]) => k === kind && t === text), `toast ${kind} “${text}”`);
  } catch (e) {
    e.message += "; shown: " + JSON.stringify(await toasts(page));
    throw e;
  }
  assert.deepEqual((await toasts(page)).find(([k, t]) => k === kind && t === text), [kind, text, ms]);
}

const drag = (d) => h.emit("orvalin:drag-drop", d, "attach");

test("older and duplicate markers: what the store lists, and a table of lists from before the duplicate check", async () => {
  await openStore();
  const plan1 = file("Plan.pdf", "first plan");
  const other = file("report.pdf", "report");
  const plan2 = file("plan.pdf", "second plan");
  assert.equal((await call("attach_add", { realm: 1, u: 1, paths: [plan1, other] })).added, 2);
  // The same name in other letter case with other content: a new version.
  assert.equal((await call("attach_add", { realm: 1, u: 1, paths: [plan2] })).replaced, 1);

  const page = await openWindow({ realm: 1, u: 1, v: 2 });
  await showing(page, ["Plan.pdf", "report.pdf", "plan.pdf"], "the store's list");
  const look = () =>
    page.$$eval(".aw-list > .aw-item", (rs) =>
      rs.map((r) => [
        r.querySelector(".aw-name").textContent,
        r.classList.contains("old"),
        r.querySelector(".aw-mark")?.textContent ?? null,
        r.querySelector(".aw-mark")?.title ?? null,
        r.querySelector(".aw-ico").textContent,
        getComputedStyle(r).opacity,
      ]),
    );
  assert.deepEqual(await look(), [
    ["Plan.pdf", true, "older version", "There is a newer version with this name – images and export use the newest.", "📕", "0.6"],
    ["report.pdf", false, null, null, "📕", "1"],
    ["plan.pdf", false, null, null, "📕", "1"],
  ]);
  assert.equal(await page.getAttribute(".aw-item", "title"), "Double-click: open with the associated app");
  assert.equal(await page.textContent(".aw-pos"), "Books · U1 – Draft");

  // Lists the store no longer makes (it refuses an identical file now),
  // answered for u-Bahn 2: [id, name, content, anchor] → the marks in order.
  const record = ([id, name, content, anchor]) => ({
    id,
    name,
    size: 10,
    sha256: content.repeat(64),
    anchor,
    user: "ann",
    ts_ms: 1700000000000 + id,
    local: true,
    executable: false,
  });
  const table = [
    [[[1, "a.png", "a", null], [2, "a.png", "a", null]], ["", "duplicate"]],
    [[[1, "a.png", "a", 3], [2, "a.png", "a", 4]], ["", ""]],
    [[[1, "a.png", "a", null], [2, "A.PNG", "a", 0], [3, "a.png", "b", null]], ["older version", "older version", ""]],
    // In list order; the marks go by id.
    [[[4, "a.png", "b", null], [2, "a.png", "a", null], [3, "a.png", "b", null]], ["duplicate", "older version", ""]],
    [[[1, "Plan.pdf", "a", null], [2, "plan.pdf ", "b", null]], ["older version", ""]],
    [[[1, "x.csv", "c", 2], [2, "y.csv", "c", 2], [3, "x.csv", "c", 2]], ["", "", "duplicate"]],
  ];
  for (const [records, marks] of table) {
    overrides.set("attach_list", (args) => (args.u === 2 ? { items: records.map(record), pending: [] } : Harness.PASS));
    await announce("main", 1, 2, 2);
    await until(async () => (await rows(page)).length === records.length && (await names(page))[0] === records[0][1], "the table's list");
    assert.deepEqual((await rows(page)).map((r) => r[1]), marks, JSON.stringify(records));
    assert.deepEqual(
      await page.$$eval(".aw-list > .aw-item", (rs) => rs.map((r) => r.classList.contains("old"))),
      marks.map((m) => m !== ""),
    );
    await announce("main", 1, 1, 2);
    await showing(page, ["Plan.pdf", "report.pdf", "plan.pdf"], "back on u-Bahn 1");
  }
  assert.equal(
    await page.$eval(".aw-mark", (m) => m.title),
    "There is a newer version with this name – images and export use the newest.",
  );
  // A list that fails shows the error in its place.
  overrides.set("attach_list", (args) => {
    if (args.u === 2) throw new CommandError({ code: "NOT_AVAILABLE", key: "NOT_AVAILABLE.no_session", params: {}, message: "no session" });
    return Harness.PASS;
  });
  await announce("main", 1, 2, 2);
  await showing(page, "No session open", "the list's error");
  assert.equal(await page.$eval(".aw-empty", (e) => e.className), "aw-empty err");
  await announce("main", 1, 1, 2);
  await showing(page, ["Plan.pdf", "report.pdf", "plan.pdf"], "back on u-Bahn 1");
  overrides.set("attach_list", (args) => (args.u === 2 ? { items: [record([1, "a", "a", null]), record([2, "a", "a", null])], pending: [] } : Harness.PASS));
  await announce("main", 1, 2, 2);
  await until(async () => (await rows(page)).length === 2, "the duplicate pair");
  assert.equal(await page.$eval(".aw-item:nth-child(2) .aw-mark", (m) => m.title), "The same attachment is already listed above (from before the duplicate check).");
});

test("before any position the window asks for one; at the head nothing binds; bound to the anchor and this anchor only", async () => {
  await openStore();
  const page = await openWindow();
  assert.equal(await rows(page), "Open a u-line in a work window first.");
  assert.equal(await page.textContent(".aw-pos"), "");
  assert.deepEqual(sent("orvalin:pos-request"), [null]);
  // Without a position the chooser does not open.
  await page.click(".aw-add");
  await sleep(200);
  assert.deepEqual(h.dialogsShown, []);

  // At the u-Bahn's head: no anchor; both boxes disabled, files unbound.
  await announce("main", 1, 1, 2);
  await showing(page, "No attachments in this u-line yet.", "the empty u-Bahn");
  const boxes = () =>
    page.evaluate(() => [
      document.querySelector(".aw-bind-l").textContent,
      document.querySelector(".aw-bind").disabled,
      document.querySelector(".aw-only").disabled,
    ]);
  assert.deepEqual(await boxes(), ["bind to the current anchor", true, true]);
  const head = file("head.txt", "head");
  h.dialogs.push([head]);
  await page.click(".aw-add");
  await showing(page, ["head.txt"], "the unbound file");
  assert.deepEqual(h.dialogsShown.map((d) => [d.kind, d.options]), [["open", { multiple: true }]]);
  assert.deepEqual(calls("attach_add").map((c) => c.args), [{ realm: 1, u: 1, anchor: null, paths: [head], askVersions: true }]);
  await waitToast(page, "ok", "1 file attached", 4000);
  assert.deepEqual(sent("orvalin:attach-changed"), [{ realm: 1, u: 1 }]);

  // On anchor 2, version 3: bound to anchor 2.
  await announce("main", 1, 1, vOf(2) + 2);
  await until(async () => (await boxes())[0] === "bind to anchor 2", "the anchor's label");
  assert.deepEqual(await boxes(), ["bind to anchor 2", false, false]);
  await until(async () => (await page.textContent(".aw-pos")) === "Books · U1 – Draft · Anchor 2", "the anchor in the place line");
  await page.check(".aw-bind");
  const two = file("two.png", "two");
  h.dialogs.push([two]);
  await page.click(".aw-add");
  await showing(page, ["head.txt", "two.png"], "the bound file");
  assert.deepEqual(calls("attach_add").at(-1).args, { realm: 1, u: 1, anchor: 2, paths: [two], askVersions: true });
  const meta = (await rows(page))[1][2];
  assert.match(meta, /^3 B · .+ · Anchor 2 · on this computer$/);
  assert.doesNotMatch((await rows(page))[0][2], /Anchor/);

  // This anchor only: the rows of anchor 2; on anchor 3 none; unchecked all.
  await page.check(".aw-only");
  await showing(page, ["two.png"], "anchor 2's files");
  await announce("main", 1, 1, vOf(3));
  await showing(page, "No attachments in this u-line yet.", "anchor 3 has none");
  await page.uncheck(".aw-only");
  await showing(page, ["head.txt", "two.png"], "all files again");
  // Back at the head the filter is off, whatever the box says.
  await page.check(".aw-only");
  await showing(page, "No attachments in this u-line yet.", "anchor 3 has none");
  await announce("main", 1, 1, 2);
  await showing(page, ["head.txt", "two.png"], "the head shows everything");
  assert.deepEqual(await boxes(), ["bind to the current anchor", true, true]);
});

test("three files dropped, one a new version: asked once; Cancel attaches the other two, the version goes in when confirmed", async () => {
  await openStore();
  await call("attach_add", { realm: 1, u: 1, paths: [file("plan.pdf", "version one")] });
  const page = await openWindow({ realm: 1, u: 1, v: 2 });
  await showing(page, ["plan.pdf"], "the first version");

  const dragging = () => page.$eval(".attach-window", (w) => w.classList.contains("dragging"));
  const a = file("a.csv", "a");
  const plan = file("plan.pdf", "version two");
  const b = file("b.zip", "b");
  await drag({ type: "enter", paths: [a, plan, b], position: { x: 20, y: 30 } });
  assert.equal(await dragging(), true);
  await drag({ type: "over", position: { x: 40, y: 50 } });
  assert.equal(await dragging(), true);
  await drag({ type: "leave" });
  assert.equal(await dragging(), false);
  assert.equal(calls("attach_add").length, 0);

  await drag({ type: "enter", paths: [a, plan, b], position: { x: 20, y: 30 } });
  h.dialogs.push("cancel");
  await drag({ type: "drop", paths: [a, plan, b], position: { x: 20, y: 30 } });
  assert.equal(await dragging(), false);
  await showing(page, ["plan.pdf", "a.csv", "b.zip"], "the two other files");
  assert.deepEqual(
    h.dialogsShown.map((d) => [d.kind, d.options.kind, d.options.text, d.options.buttons]),
    [["message", "info", "Attach a new version of “plan.pdf”? Images and export will then use the new one.", { ok: "Attach new version", cancel: "Cancel" }]],
  );
  assert.deepEqual(calls("attach_add").map((c) => c.args), [{ realm: 1, u: 1, anchor: null, paths: [a, plan, b], askVersions: true }]);
  await waitToast(page, "ok", "2 files attached", 4000);
  assert.deepEqual(
    (await call("attach_list", { realm: 1, u: 1 })).items.map((i) => i.name),
    ["plan.pdf", "a.csv", "b.zip"],
  );

  // Dropped again and confirmed: only the version goes out the second time.
  h.calls.length = 0;
  await page.evaluate(() => window.toasts.splice(0));
  h.dialogs.push("ok");
  await drag({ type: "drop", paths: [a, plan, b], position: { x: 1, y: 1 } });
  await showing(page, ["plan.pdf", "a.csv", "b.zip", "plan.pdf"], "the new version");
  assert.deepEqual(calls("attach_add").map((c) => c.args), [
    { realm: 1, u: 1, anchor: null, paths: [a, plan, b], askVersions: true },
    { realm: 1, u: 1, anchor: null, paths: [plan], askVersions: false },
  ]);
  assert.deepEqual((await rows(page)).map((r) => r[1]), ["older version", "", "", ""]);
  await waitToast(page, "ok", "1 file attached", 4000);
  const already = (await toasts(page)).filter(([k, t]) => k === "info" && t.startsWith("Already attached"));
  assert.deepEqual(already.map(([, t]) => t.replace(/\(entry from .+\)$/, "(entry from …)")), [
    "Already attached: “a.csv” (entry from …)",
    "Already attached: “b.zip” (entry from …)",
  ]);
  assert.ok(already.every(([, , ms]) => ms === 8000));

  // A drop that names no file, or what is no path, attaches nothing; a file
  // that cannot be read is reported by name and the others go in.
  h.calls.length = 0;
  await drag({ type: "drop", paths: [], position: { x: 1, y: 1 } });
  await drag({ type: "drop", paths: [7, null, { path: a }], position: { x: 1, y: 1 } });
  await drag({ type: "drop", position: { x: 1, y: 1 } });
  await sleep(200);
  assert.equal(calls("attach_add").length, 0);
  const dir = folder("dir");
  mkdirSync(dir);
  const c = file("c.txt", "c");
  await drag({ type: "drop", paths: [dir, c], position: { x: 1, y: 1 } });
  await showing(page, ["plan.pdf", "a.csv", "b.zip", "plan.pdf", "c.txt"], "the readable file");
  await until(async () => (await toasts(page)).some(([k, t]) => k === "error" && t.startsWith(dir.split("/").at(-1) + ": ")), "the file's error");
  assert.equal((await toasts(page)).find(([k]) => k === "error")[2], 10000);
});

test("a program is opened only after the warning: declining sends nothing, accepting sends confirmed", async () => {
  await openStore();
  const script = file("run.sh", "#!/bin/sh\necho hi\n");
  const doc = file("notes.txt", "notes");
  await call("attach_add", { realm: 1, u: 1, paths: [script, doc] });
  const user = (await call("attach_list", { realm: 1, u: 1 })).items[0].user;
  const page = await openWindow({ realm: 1, u: 1, v: vOf(1) });
  await showing(page, ["run.sh", "notes.txt"], "both files");

  // A document opens at once, unconfirmed.
  await page.dblclick(".aw-item:nth-child(2) .aw-name");
  await until(() => opened().length === 1, "the document opened");
  assert.match(opened()[0], /\/notes\.txt$/);
  assert.deepEqual(calls("attach_open").map((c) => c.args), [{ realm: 1, u: 1, id: 2, confirmed: false }]);
  assert.deepEqual(h.dialogsShown, []);

  const warning = `“run.sh” is a program or script. Opening it runs it on this computer with your permissions. Only open it if you trust the person who attached it (${user}).`;
  h.dialogs.push("cancel");
  await page.dblclick(".aw-item:nth-child(1) .aw-name");
  await until(() => h.dialogs.length === 0, "the warning");
  await sleep(300);
  assert.deepEqual(
    h.dialogsShown.map((d) => [d.options.kind, d.options.text, d.options.buttons]),
    [["warning", warning, { ok: "Open anyway", cancel: "Cancel" }]],
  );
  assert.equal(calls("attach_open").length, 1, "declining sends nothing");
  assert.equal(opened().length, 1);

  h.dialogs.push("ok");
  await page.dblclick(".aw-item:nth-child(1) .aw-name");
  await until(() => opened().length === 2, "the program opened");
  assert.match(opened()[1], /\/run\.sh$/);
  assert.deepEqual(calls("attach_open").at(-1).args, { realm: 1, u: 1, id: 1, confirmed: true });
  assert.equal(h.dialogsShown.length, 2);

  // The buttons of a row do not open it.
  overrides.set("attach_reveal", () => null);
  await page.dblclick(".aw-item:nth-child(2) .aw-reveal");
  await until(() => calls("attach_reveal").length === 2, "two reveals");
  assert.deepEqual(calls("attach_reveal")[0].args, { realm: 1, u: 1, id: 2 });
  assert.equal(calls("attach_open").length, 2);
  // Removing asks first; the record goes, the window and its peers hear it.
  h.dialogs.push("cancel", "ok");
  await page.click(".aw-item:nth-child(2) .aw-del");
  await until(() => h.dialogs.length === 1, "the first question");
  await sleep(200);
  assert.equal(calls("attach_delete").length, 0);
  await page.click(".aw-item:nth-child(2) .aw-del");
  await showing(page, ["run.sh"], "the removed file gone");
  assert.deepEqual(h.dialogsShown.at(-1).options.text, "Remove the attachment “notes.txt”? The file itself stays in storage.");
  assert.deepEqual(h.dialogsShown.at(-1).options.buttons, { ok: "Remove", cancel: "Cancel" });
  assert.deepEqual(sent("orvalin:attach-changed"), [{ realm: 1, u: 1 }]);
});

// A server with realm 1 "Books" holding u-Bahn 1, and this bridge as its
// client, subscribed and then offline.
async function offlineSession() {
  const server = await Harness.bridge();
  const dir = folder("server");
  await server.call("server_init", { dir, admin: "admin", password: "geheim123", names: [], serverName: "Att" });
  await server.call("server_start", { dir, listen: "127.0.0.1:0" });
  const { addr } = await server.call("server_status");
  await server.call("realm_create", { realm: 0, name: "Books", long: "" });
  await server.call("ubahn_names", { realm: 1, u: 1, short: "Draft", long: "" });
  await server.call("anchor_new", { realm: 1, u: 1, text: "# One" });
  await server.call("attach_add", { realm: 1, u: 1, paths: [file("server.pdf", "on the server")] });
  const base = folder("client");
  const { fingerprint } = await call("client_probe", { server: addr, base });
  const connDir = await call("client_trust", { server: addr, base, label: "Att", fingerprint });
  await call("client_connect", { server: addr, user: "admin", password: "geheim123", dir: connDir });
  await call("abo_set", { realm: 1, on: true });
  await call("sync_all", { fetchAll: false });
  await call("session_close");
  await server.call("server_stop");
  return call("client_offline", { server: addr, user: "admin", dir: connDir });
}

test("offline, new files wait for the sync as pending rows", async () => {
  const info = await offlineSession();
  assert.equal(info.mode, "offline");
  const page = await openWindow({ realm: 1, u: 1, v: vOf(1) });
  await showing(page, ["server.pdf"], "the mirror's record");
  assert.match((await rows(page))[0][2], / · on the server – fetched when opened$/);

  const one = file("one.png", "one");
  const two = file("two.txt", "two two");
  h.dialogs.push([one, two]);
  await page.click(".aw-add");
  await showing(page, ["server.pdf", "one.png", "two.txt"], "the pending files");
  await waitToast(page, "info", "2 files attached locally – they go to the server at the next sync", 8000);
  assert.equal((await toasts(page)).some(([k]) => k === "ok"), false);
  assert.deepEqual(await rows(page).then((r) => r.slice(1)), [
    ["one.png", "", "3 B · waiting for sync"],
    ["two.txt", "", "7 B · waiting for sync"],
  ]);
  assert.deepEqual(
    await page.$$eval(".aw-item.pending", (rs) => rs.map((r) => [r.querySelector(".aw-ico").textContent, getComputedStyle(r).opacity, r.querySelector("button")])),
    [["⏳", "0.75", null], ["⏳", "0.75", null]],
  );
  assert.deepEqual(sent("orvalin:attach-changed"), [{ realm: 1, u: 1 }]);

  // The same file again: already waiting.
  h.dialogs.push([one]);
  await page.click(".aw-add");
  let again;
  await until(async () => (again = (await toasts(page)).filter(([k, t]) => k === "info" && t.startsWith("Already attached: “one.png”"))).length === 1, "the waiting file");
  assert.match(again[0][1], /^Already attached: “one\.png” \(entry from .+\)$/);
  assert.equal(again[0][2], 8000);
  assert.equal(sent("orvalin:attach-changed").length, 1);
  // Removing needs the connection.
  h.dialogs.push("ok");
  await page.click(".aw-item:nth-child(1) .aw-del");
  await waitToast(page, "error", "Removing attachments requires a connection to the server.", 8000);
  await showing(page, ["server.pdf", "one.png", "two.txt"], "nothing removed");
  // A file the mirror has no copy of cannot be opened without the server.
  const before = opened().length;
  await page.dblclick(".aw-item:nth-child(1) .aw-name");
  await waitToast(page, "error", "This attachment is not available here yet – please connect to the server.", 8000);
  assert.equal(opened().length, before);
});

test("the list follows the workspace window focused last", async () => {
  const info = await openStore();
  await call("attach_add", { realm: 1, u: 1, paths: [file("draft.md", "d")] });
  await call("attach_add", { realm: 1, u: 2, paths: [file("note.md", "n")] });
  h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 }, last: { realm: 1, u: 1, v: vOf(1) } };
  const main = await h.open("main");
  await main.waitForSelector(".app .topbar");
  await main.evaluate(async (src) => {
    window.app = await import(src);
  }, APP());
  await main.evaluate((s) => window.app.setSession(s), info);
  await main.waitForSelector(".view-workspace");

  // The workspace's button opens the window.
  await main.click(".view-workspace .attach-open");
  await until(() => h.windows.has("attach"), "the attachments window");
  const page = h.page("attach");
  await page.waitForSelector(".attach-window .aw-list > *");
  assert.equal(h.windows.get("attach").title, "Orvalin – Attachments");
  await showing(page, ["draft.md"], "the main window's u-Bahn");
  assert.equal(await page.textContent(".aw-pos"), "Books · U1 – Draft · Anchor 1");

  // A second workspace window on u-Bahn 2 takes the focus.
  const ws2 = await h.open("ws-2", `#ws/2/1/2/${vOf(1)}`);
  await ws2.waitForSelector(".view-workspace");
  await showing(page, ["note.md"], "window 2's u-Bahn");
  assert.equal(await page.textContent(".aw-pos"), "Books · U2 – Notes · Anchor 1");

  // The main window moving in the background changes nothing here.
  const moves = sent("orvalin:pos").length;
  await main.click(".view-workspace .next");
  await until(() => sent("orvalin:pos").length > moves, "the main window's move");
  assert.deepEqual(sent("orvalin:pos").at(-1), { realm: 1, u: 1, v: vOf(2), win: "main" });
  await sleep(200);
  assert.deepEqual(await names(page), ["note.md"]);
  assert.equal(await page.textContent(".aw-pos"), "Books · U2 – Notes · Anchor 1");

  // Focused again, the main window's position is shown.
  const shell = (p, name, args) => p.evaluate(([n, a]) => window.orvalinTestInvoke(JSON.stringify({ cmd: "shell:" + n, args: a })), [name, args]);
  await shell(main, "window_focus", { label: "main" });
  await showing(page, ["draft.md"], "the main window's u-Bahn again");
  await until(async () => (await page.textContent(".aw-pos")) === "Books · U1 – Draft · Anchor 2", "anchor 2");
  // An attachment added elsewhere shows here too.
  await call("attach_add", { realm: 1, u: 1, paths: [file("late.md", "l")] });
  await h.emit("orvalin:attach-changed", { realm: 1, u: 1 });
  await showing(page, ["draft.md", "late.md"], "the new attachment");

  // The pin starts on and flips always-on-top.
  assert.equal(h.windows.get("attach").options.keepAbove, true);
  assert.deepEqual(await page.$eval(".aw-pin", (b) => [b.classList.contains("on"), b.title]), [true, "Always on top"]);
  await page.click(".aw-pin");
  await until(() => h.windows.get("attach").options.keepAbove === false, "unpinned");
  assert.equal(await page.$eval(".aw-pin", (b) => b.classList.contains("on")), false);
  await page.click(".aw-pin");
  await until(() => h.windows.get("attach").options.keepAbove === true, "pinned again");
  assert.equal(await page.$eval(".aw-pin", (b) => b.classList.contains("on")), true);
});
