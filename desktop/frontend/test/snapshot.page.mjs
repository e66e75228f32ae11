// The snapshot bar and the snapshot window on the built bundle in Chromium
// with the real back end (the command bridge): the draft kept in step
// between the main window and the window, adding from the panes, saving a
// new snapshot and a new revision, loading, exporting in each format, the
// modes that cannot save, names that differ only in case or a blank, and
// the pin.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { Harness, assetPath, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
const START = 100000000;
const vOf = (k, n) => k * START + (n - 1);
const SNAP = 44451;

let h;
let eula;
const folders = [];
const servers = [];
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
  try {
    await h.backend.call("session_close");
  } catch {
    // no session
  }
  while (servers.length > 0) await servers.pop().close();
  h.calls.length = 0;
  h.dialogs.length = 0;
  h.dialogsShown.length = 0;
  overrides.clear();
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const call = (cmd, args = {}) => h.backend.call(cmd, args);
const calls = (cmd, label = null) => h.calls.filter((c) => c.cmd === cmd && (label === null || c.label === label));

function folder(name = "store") {
  const dir = mkdtempSync(join(tmpdir(), "orv-snap-"));
  folders.push(dir);
  return join(dir, name);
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

// R1 "Book": u1 with anchors 1 ("# One", NR "Note one") and 2 ("# Two"),
// u2 "Side" with "# Side".
async function bookStore() {
  const info = await call("local_open", { dir: folder(), create: true });
  await call("realm_create", { realm: 0, name: "Book", long: "" });
  await call("anchor_new", { realm: 1, u: 1, text: "# One" });
  await call("cell_save", { addr: { realm: 1, u: 1, v: vOf(1, 1), lane: "NR" }, text: "Note one", base: null });
  await call("anchor_new", { realm: 1, u: 1, text: "# Two" });
  await call("ubahn_create", { realm: 1, short: "Side", long: "" });
  await call("anchor_new", { realm: 1, u: 2, text: "# Side" });
  return info;
}

const BAR = ".view-workspace .snap-panel";
const WIN = ".snapshot-window .snap-panel";

const toasts = (page) =>
  page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) => [t.className.replace("toast toast-", ""), t.textContent]));
const waitToast = (page, kind, text) =>
  until(async () => (await toasts(page)).some(([k, t]) => k === kind && (text instanceof RegExp ? text.test(t) : t === text)), `toast ${kind} “${text}”`);
const clearToasts = (page) => page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));

// What a panel shows: its count, its rows as [title, meta parts, lane],
// the name field, the checked mode, the save button's state.
function panel(page, root) {
  return page.evaluate((r) => {
    const p = document.querySelector(r);
    if (!p || !p.querySelector(".snap-head")) return null;
    const q = (s) => p.querySelector(s);
    return {
      count: q(".snap-count").textContent,
      rows: [...p.querySelectorAll(".snap-row")].map((row) => [
        row.querySelector(".snap-title").textContent,
        [...row.querySelectorAll(".snap-meta span")].map((s) => s.textContent),
        row.querySelector(".snap-lane").textContent,
      ]),
      name: q(".snap-name").value,
      mode: q('.snap-mode input[type="radio"]:checked')?.value ?? null,
      save: q(".snap-save").disabled ? "disabled" : "enabled",
      offline: q(".snap-offline")?.textContent ?? null,
      saved: [...p.querySelectorAll(".snap-saved-row .snap-saved-text")].map((x) => x.textContent),
    };
  }, root);
}

const titles = async (page, root) => (await panel(page, root))?.rows.map((r) => r[0]) ?? null;
const showing = (page, root, want, what) =>
  until(async () => JSON.stringify(await titles(page, root)) === JSON.stringify(want), what ?? `${root} to show ${want}`);

async function atAnchor(page, k) {
  await until(() => page.evaluate((k) => document.querySelector(".view-workspace .a-sel")?.value === String(k), k), `anchor ${k}`);
  await until(
    () => page.evaluate(() => ![...document.querySelectorAll(".view-workspace .pane-state")].some((s) => s.textContent.includes("Loading"))),
    "the panes to load",
  );
}

const storedDraft = () => h.settings?.snapDraft ?? null;

test("the draft: added from the panes, kept in step between bar and window, saved as a new snapshot and as a new revision", async () => {
  const info = await bookStore();
  const main = await openMain(info);
  await atAnchor(main, 1);
  assert.equal(await main.isHidden(BAR), true, "the bar starts hidden");

  // An empty cell adds nothing; a text opens the bar and is appended.
  await main.click(".view-workspace .pane-NL .to-snap");
  await waitToast(main, "ok", "Added to snapshot (1 entry)");
  await until(() => main.isVisible(BAR), "the bar to open");
  await until(() => h.settings.snapOpen === true, "the open bar stored");
  await main.click(".view-workspace .pane-NR .to-snap");
  await main.click(".view-workspace .next");
  await atAnchor(main, 2);
  await main.click(".view-workspace .pane-NR .to-snap");
  await waitToast(main, "error", "Empty cell – nothing added to the snapshot.");
  await main.click(".view-workspace .pane-NL .to-snap");
  await waitToast(main, "ok", "Added to snapshot (3 entries)");
  await showing(main, BAR, ["# One", "Note one", "# Two"]);
  const bar = await panel(main, BAR);
  assert.equal(bar.count, "3 entries");
  assert.deepEqual(bar.rows[1], ["Note one", ["Book · U1", "R1 · u1 · v100,000,000 · NR"], "NR"]);
  assert.equal(bar.mode, "new");
  assert.equal(bar.save, "enabled");
  assert.deepEqual(bar.saved, []);
  // No saved snapshot yet: no revision to add to.
  assert.equal(await main.isDisabled(`${BAR} .snap-mode input[value="rev"]`), true);
  assert.equal(await main.isDisabled(`${BAR} .snap-rev`), true);
  await until(() => storedDraft()?.entries?.length === 3, "the draft in the settings file");
  assert.deepEqual(storedDraft(), {
    u: 1,
    name: "",
    anchor: null,
    entries: [
      { realm: 1, u: 1, v: vOf(1, 1), lane: "NL", title: "# One" },
      { realm: 1, u: 1, v: vOf(1, 1), lane: "NR", title: "Note one" },
      { realm: 1, u: 1, v: vOf(2, 1), lane: "NL", title: "# Two" },
    ],
  });

  // The ends do not move; the show switches take out the meta line.
  await main.click(`${BAR} .snap-row:first-child .snap-up`);
  await main.click(`${BAR} .snap-row:last-child .snap-down`);
  await main.click(`${BAR} .snap-show-names`);
  await main.click(`${BAR} .snap-show-addr`);
  await until(async () => (await panel(main, BAR)).rows.every((r) => r[1].length === 0), "the meta lines to go");
  assert.deepEqual(await titles(main, BAR), ["# One", "Note one", "# Two"]);
  await until(() => h.settings.snapShowNames === false && h.settings.snapShowAddr === false, "the show switches stored");
  await main.click(`${BAR} .snap-show-names`);
  await until(async () => JSON.stringify((await panel(main, BAR)).rows[0][1]) === JSON.stringify(["Book · U1"]), "the names again");

  // Detached at once after a change: the window shows the same draft; the
  // bar gives way.
  await main.click(`${BAR} .snap-row:nth-child(2) .snap-down`);
  await showing(main, BAR, ["# One", "# Two", "Note one"]);
  await main.click(`${BAR} .snap-detach`);
  await until(() => h.windows.has("snapshot"), "the snapshot window");
  const win = h.page("snapshot");
  await win.waitForSelector(`${WIN} .snap-head`);
  // The change was written before the window was made, so the window read it.
  const made = h.calls.findIndex((c) => c.cmd === "shell:window_create");
  const written = h.calls.slice(0, made).filter((c) => c.cmd === "settings_save" && c.label === "main").at(-1);
  assert.deepEqual(written?.args.value.snapDraft.entries.map((e) => e.title), ["# One", "# Two", "Note one"]);
  assert.equal(calls("shell:window_create", "main").at(-1).args.url, "index.html#snapshot");
  assert.equal(h.windows.get("snapshot").title, "Orvalin – Snapshot");
  assert.deepEqual([h.windows.get("snapshot").options.width, h.windows.get("snapshot").options.minWidth], [1100, 640]);
  await showing(win, WIN, ["# One", "# Two", "Note one"]);
  await until(() => main.isHidden(BAR), "the bar to hide");
  await until(() => h.settings.snapOpen === false, "the closed bar stored");
  assert.equal(await win.locator(`${WIN} .snap-detach, ${WIN} .snap-close`).count(), 0);
  assert.equal(await win.evaluate(() => document.querySelector(".snap-saved-box").open), true);

  // Changes in the window reach the main window's settings; the main
  // window's additions reach the window.
  await win.click(`${WIN} .snap-row:nth-child(3) .snap-up`);
  await showing(win, WIN, ["# One", "Note one", "# Two"]);
  await until(() => storedDraft()?.entries?.[1]?.title === "Note one", "the moved entry stored by the main window");
  await showing(main, BAR, ["# One", "Note one", "# Two"], "the hidden bar to follow");
  await win.click(`${WIN} .snap-row:nth-child(2) .snap-del`);
  await showing(win, WIN, ["# One", "# Two"]);
  // A name being typed in the window survives the redraw the main
  // window's addition causes.
  await win.click(`${WIN} .snap-name`);
  await win.keyboard.type("Pl");
  await main.click(".view-workspace .prev");
  await atAnchor(main, 1);
  await main.click(".view-workspace .pane-NR .to-snap");
  await waitToast(main, "ok", "Added to snapshot (3 entries)");
  await showing(win, WIN, ["# One", "# Two", "Note one"]);
  assert.equal(await main.isHidden(BAR), true, "the bar stays away while the window is open");
  assert.equal(h.settings.snapOpen, false);
  await win.keyboard.type("an");
  assert.equal(await win.inputValue(`${WIN} .snap-name`), "Plan");
  await win.keyboard.press("Tab");
  await until(() => storedDraft()?.name === "Plan", "the name stored");
  // The snapshot button focuses the window instead of opening the bar.
  await main.click(".view-workspace .snap-toggle");
  await until(() => h.focused === "snapshot", "the window focused");
  assert.equal(h.settings.snapOpen, false);

  // Jump to: the main window opens the entry.
  await win.click(`${WIN} .snap-row:nth-child(2) .snap-go`);
  await atAnchor(main, 2);

  // Saving a new snapshot: the referenced newest versions are frozen.
  await win.click(`${WIN} .snap-save`);
  await waitToast(win, "ok", "“Plan” saved. 2 anchors were frozen: work there continues in a new version.");
  assert.deepEqual(calls("snapshot_save", "snapshot").at(-1).args, {
    u: 1,
    name: "Plan",
    anchor: null,
    refs: [
      { realm: 1, u: 1, v: vOf(1, 1), lane: "NL" },
      { realm: 1, u: 1, v: vOf(2, 1), lane: "NL" },
      { realm: 1, u: 1, v: vOf(1, 1), lane: "NR" },
    ],
  });
  await showing(win, WIN, []);
  const saved = await panel(win, WIN);
  assert.equal(saved.name, "");
  assert.deepEqual(saved.saved, ["PlanRevision 13 entries"]);
  assert.equal(await win.textContent(`${WIN} .snap-saved-box summary`), "Saved snapshots of this project (1)");
  assert.equal(await win.textContent(`${WIN} .snap-empty`), "No entries yet. Click the snapshot icon in NL or NR to append exactly that revision.");
  await until(() => storedDraft()?.entries?.length === 0 && storedDraft()?.name === "", "the emptied draft stored");
  assert.equal(await win.isDisabled(`${WIN} .snap-save`), true);
  assert.equal(await win.isDisabled(`${WIN} .snap-clear`), true);

  // Loading the revision: the draft becomes it, as a new revision of it.
  await win.click(`${WIN} .snap-load`);
  await showing(win, WIN, ["# One", "# Two", "Note one"]);
  const loaded = await panel(win, WIN);
  assert.equal(loaded.name, "Plan");
  assert.equal(loaded.mode, "rev");
  const [{ anchor }] = (await call("snapshot_list", { u: 1 })).snapshots;
  assert.equal(await win.inputValue(`${WIN} .snap-rev`), String(anchor));
  await until(() => storedDraft()?.anchor === anchor, "the loaded draft stored");
  // Saving it adds revision 2; nothing is frozen any more.
  await win.click(`${WIN} .snap-save`);
  await waitToast(win, "ok", "“Plan” saved.");
  assert.equal(calls("snapshot_save", "snapshot").at(-1).args.anchor, anchor);
  await until(async () => (await panel(win, WIN)).saved.length === 2, "two revisions listed");
  assert.deepEqual((await panel(win, WIN)).saved, ["PlanRevision 13 entries", "PlanRevision 23 entries"]);
  assert.equal((await panel(win, WIN)).mode, "new");

  // Clearing asks first; "Cancel" keeps the list.
  await win.click(`${WIN} .snap-load`);
  await showing(win, WIN, ["# One", "# Two", "Note one"]);
  h.dialogs.push("cancel");
  await win.click(`${WIN} .snap-clear`);
  await until(() => h.dialogsShown.length === 1, "the question");
  assert.equal(h.dialogsShown[0].options.text, "Clear the compilation? Saved snapshots are kept.");
  assert.deepEqual(h.dialogsShown[0].options.buttons, { ok: "Clear list", cancel: "Cancel" });
  assert.deepEqual(await titles(win, WIN), ["# One", "# Two", "Note one"]);
  h.dialogs.push("ok");
  await win.click(`${WIN} .snap-clear`);
  await showing(win, WIN, []);
  await until(() => storedDraft()?.entries?.length === 0 && storedDraft()?.anchor === null, "the cleared draft stored");
});

test("projects: a new one becomes the draft's; another project always starts a new snapshot; loading from the viewer opens the bar", async () => {
  const info = await bookStore();
  await call("snapshot_save", { u: 1, name: "First", anchor: null, refs: [{ realm: 1, u: 1, v: vOf(1, 1), lane: "NL" }] });
  const main = await openMain(info, { snapOpen: true });
  await atAnchor(main, 1);
  await until(async () => (await panel(main, BAR))?.saved.length === 1, "the saved snapshot in the bar");
  assert.deepEqual(await main.$$eval(`${BAR} .snap-u option`, (os) => os.map((o) => o.textContent)), ["U1"]);

  await main.click(`${BAR} .snap-newp`);
  await main.fill(`${BAR} .snap-newp-short`, "Essays");
  await main.click(`${BAR} .snap-newp-do`);
  await until(() => storedDraft()?.u === 2, "the new project chosen");
  await until(async () => (await main.inputValue(`${BAR} .snap-u`)) === "2", "the select on the new project");
  assert.deepEqual(calls("snapshot_project_create").at(-1).args, { short: "Essays", long: "" });
  assert.deepEqual(await main.$$eval(`${BAR} .snap-u option`, (os) => os.map((o) => o.textContent)), ["U1", "U2 – Essays"]);
  assert.equal(await main.isHidden(`${BAR} .snap-newp-row`), true);
  await until(async () => (await panel(main, BAR)).saved.length === 0, "the new project's empty list");
  assert.equal(await main.textContent(`${BAR} .snap-saved-none`), "No saved snapshots yet.");

  // A revision of project 1's snapshot, then project 2: a new snapshot again.
  await main.selectOption(`${BAR} .snap-u`, "1");
  await until(async () => (await panel(main, BAR)).saved.length === 1, "project 1's list");
  await main.click(".view-workspace .pane-NL .to-snap");
  await main.check(`${BAR} .snap-mode input[value="rev"]`);
  await until(() => Number.isSafeInteger(storedDraft()?.anchor), "a revision chosen");
  await main.selectOption(`${BAR} .snap-u`, "2");
  await until(() => storedDraft()?.u === 2 && storedDraft()?.anchor === null, "back to a new snapshot");
  await until(async () => (await panel(main, BAR)).mode === "new", "the new mode checked");

  // The viewer in the snapshot realm lists project 1's snapshots; loading
  // from there opens the hidden bar.
  await main.click(`${BAR} .snap-close`);
  await until(() => main.isHidden(BAR), "the bar closed");
  await h.emit("orvalin:pane-cmd", { cmd: "go", p: { realm: SNAP, u: 1, v: START } }, "main");
  await until(() => main.isVisible(".view-workspace .snap-viewer"), "the snapshot viewer");
  await main.waitForSelector(".view-workspace .snap-viewer .snap-saved-row");
  assert.equal(await main.textContent(".view-workspace .snap-viewer .snap-saved-text"), "FirstRevision 11 entry");
  await main.click(".view-workspace .snap-viewer .snap-load");
  await until(() => main.isVisible(BAR), "the bar to open");
  await until(() => h.settings.snapOpen === true, "the open bar stored");
  await showing(main, BAR, ["# One"]);
  assert.equal((await panel(main, BAR)).name, "First");
  await until(() => storedDraft()?.u === 1 && storedDraft()?.name === "First", "the loaded draft stored");
});

// The column names of an address directory in its format.
function indexColumns(text, ext) {
  if (ext === "json") return Object.keys(JSON.parse(text)[0]);
  const first = text.split("\n")[0];
  if (ext === "csv") return first.split(",");
  return first.split("|").map((c) => c.trim()).filter((c) => c !== "");
}

test("export: the suggested names for texts and for the address directory in each format, with the options the settings hold", async () => {
  const info = await bookStore();
  const refs = [{ realm: 1, u: 1, v: vOf(1, 1), lane: "NL" }, { realm: 1, u: 1, v: vOf(2, 1), lane: "NL" }];
  await call("snapshot_save", { u: 1, name: "Plan", anchor: null, refs });
  await call("snapshot_save", { u: 1, name: "a/b", anchor: null, refs });
  await openMain(info);
  const win = await h.open("snapshot", "#snapshot");
  await until(async () => (await panel(win, WIN))?.saved.length === 2, "the saved list");
  const out = folder("out");
  mkdirSync(out);

  // options as the export view leaves them in the settings file; name; [file, filter, index]
  const table = [
    [{ content: "text", format: "csv", title: true, chars: true, hash: true }, 0, ["Plan.md", "Markdown", "md", null]],
    [{ content: "index", format: "md", title: true, chars: false, hash: false }, 0, ["Plan_addresses.md", "Markdown", "md", { format: "md", title: true, chars: false, hash: false }]],
    [{ content: "index", format: "csv", title: false, chars: true, hash: false }, 0, ["Plan_addresses.csv", "CSV", "csv", { format: "csv", title: false, chars: true, hash: false }]],
    [{ content: "index", format: "json", title: true, chars: true, hash: true }, 0, ["Plan_addresses.json", "JSON", "json", { format: "json", title: true, chars: true, hash: true }]],
    // A name with a slash suggests a bare file name.
    [{ content: "text", format: "md", title: true, chars: false, hash: false }, 1, ["a_b.md", "Markdown", "md", null]],
  ];
  for (const [options, row, [file, filterName, ext, index]] of table) {
    // Set while the window is open: it reads them when exporting.
    h.settings = { ...h.settings, snapExport: options };
    const path = join(out, file);
    h.dialogs.push(path);
    await clearToasts(win);
    await win.click(`${WIN} .snap-saved-row:nth-child(${row + 1}) .snap-export`);
    await waitToast(win, "ok", /^Exported: 2 entries, \d+ B in [\d.]+ ms\.$/);
    const shown = h.dialogsShown.at(-1);
    assert.equal(shown.kind, "save");
    assert.deepEqual([shown.options.defaultPath, shown.options.filters], [file, [{ name: filterName, extensions: [ext] }]], file);
    const sent = calls("snapshot_export", "snapshot").at(-1).args;
    assert.deepEqual(sent, { u: 1, v: sent.v, path, index }, file);
    assert.ok(existsSync(path), file);
    if (index !== null) {
      // Eight address columns, then the chosen ones.
      const columns = indexColumns(readFileSync(path, "utf8"), ext);
      assert.equal(columns.length, 8 + index.title + index.chars + index.hash, file);
      assert.equal(columns.includes("title"), index.title, file);
      assert.equal(columns.includes("chars"), index.chars, file);
    }
  }
  assert.match(readFileSync(join(out, "Plan.md"), "utf8"), /^# One\n# Two\n$/);
  assert.match(readFileSync(join(out, "Plan_addresses.csv"), "utf8"), /^realm,/m);

  // A cancelled dialog sends nothing; a failure is an error toast.
  const before = calls("snapshot_export").length;
  h.dialogs.push(null);
  await win.click(`${WIN} .snap-saved-row:nth-child(1) .snap-export`);
  await until(() => h.dialogs.length === 0, "the dialog answered");
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(calls("snapshot_export").length, before);
  h.settings = { ...h.settings, snapExport: { content: "text", format: "md", title: true, chars: false, hash: false } };
  h.dialogs.push(join(out, "missing-folder", "x.md"));
  await clearToasts(win);
  await win.click(`${WIN} .snap-saved-row:nth-child(1) .snap-export`);
  await until(async () => (await toasts(win)).some(([k]) => k === "error"), "the export's error");

  // The export kind: every select follows, the other options stay.
  h.settings = { ...h.settings, snapExport: { content: "text", format: "csv", title: false, chars: true, hash: true } };
  await win.selectOption(`${WIN} .snap-saved-row:nth-child(1) .snap-exp-kind`, "index");
  await until(() => h.settings.snapExport?.content === "index", "the kind stored");
  assert.deepEqual(h.settings.snapExport, { content: "index", format: "csv", title: false, chars: true, hash: true });
  assert.deepEqual(await win.$$eval(`${WIN} .snap-exp-kind`, (ss) => ss.map((s) => s.value)), ["index", "index"]);
  assert.equal(await win.getAttribute(`${WIN} .snap-exp-kind`, "title"), "What is exported (format and columns: Export → Snapshot export)");
});

test("client, offline and mirror: pending and locally changed cells, saving refused or disabled, loading and exporting still work", async () => {
  const server = await Harness.bridge();
  servers.push(server);
  const dir = folder("srv");
  await server.call("server_init", { dir, admin: "admin", password: "admin-pass-1", names: ["127.0.0.1"], serverName: "Srv" });
  await server.call("server_start", { dir, listen: "127.0.0.1:0" });
  const { addr } = await server.call("server_status");
  await server.call("realm_create", { realm: 0, name: "Book", long: "" });
  await server.call("anchor_new", { realm: 1, u: 1, text: "# One" });
  await server.call("anchor_new", { realm: 1, u: 1, text: "# Two" });
  const base = folder("client");
  const probe = await call("client_probe", { server: addr, base });
  const conn = await call("client_trust", { server: addr, base, label: "Srv", fingerprint: probe.fingerprint });
  const info = await call("client_connect", { server: addr, user: "admin", password: "admin-pass-1", dir: conn });
  await call("abo_set", { realm: 1, on: true });
  await call("sync_all", { fetchAll: false });
  // A saved snapshot, so that the snapshot realm comes into the mirror.
  await call("snapshot_save", { u: 1, name: "Kept", anchor: null, refs: [{ realm: 1, u: 1, v: vOf(2, 1), lane: "NL" }] });

  const main = await openMain(info);
  await atAnchor(main, 1);
  // A cell with a local change: added with the note.
  await main.click(".view-workspace .pane-NL .cm-content");
  await main.keyboard.press("Control+a");
  await main.keyboard.type("# One, mine");
  await main.click(".view-workspace .pane-NL .save");
  await until(async () => (await main.textContent(".view-workspace .pane-NL .pane-state")) === "Saved locally – not synced", "saved locally");
  await main.click(".view-workspace .pane-NL .to-snap");
  await waitToast(main, "info", "Note: this cell has a local change. The snapshot refers to the server state – sync before saving.");
  await waitToast(main, "ok", "Added to snapshot (1 entry)");
  // A new anchor waits for its number: nothing added.
  await main.click(".view-workspace .new-anchor");
  await main.click(".view-workspace .pane-NL .cm-content");
  await main.keyboard.type("# Three, pending");
  await main.click(".view-workspace .pane-NL .save");
  await waitToast(main, "ok", "New anchor created – the server assigns the number at the next sync.");
  await until(async () => (await main.textContent(".view-workspace .a-sel")).includes("(New – number pending)"), "the pending anchor");
  // The pane takes the pending place a moment after the list shows it; a
  // click before that does nothing, so it is repeated until refused.
  const refused = async () =>
    (await toasts(main)).some(([k, t]) => k === "error" && t === "Newly created; the number only comes with the sync – please sync first.");
  for (let i = 0; i < 40 && !(await refused()); i++) {
    await main.click(".view-workspace .pane-NL .to-snap");
    for (let j = 0; j < 10 && !(await refused()); j++) await sleep(50);
  }
  await waitToast(main, "error", "Newly created; the number only comes with the sync – please sync first.");
  await showing(main, BAR, ["# One, mine"]);

  // Saving with the change not sent is refused; the draft stays.
  await main.click(`${BAR} .snap-save`);
  await until(async () => (await toasts(main)).some(([k, t]) => k === "error" && t.includes(`R1 u1 v${vOf(1, 1)} NL`)), "the refusal");
  await until(async () => (await panel(main, BAR)).save === "enabled", "the save button back");
  assert.deepEqual(await titles(main, BAR), ["# One, mine"]);
  assert.equal(storedDraft().entries.length, 1);

  // Offline: saving is not offered; the saved snapshot loads and exports.
  await main.evaluate(() => window.app.closeSession());
  await main.close();
  const offline = await call("client_offline", { server: addr, user: "admin", dir: conn });
  assert.equal(offline.mode, "offline");
  const page = await openMain(offline, { snapOpen: true, snapDraft: storedDraft() });
  await until(async () => (await panel(page, BAR))?.saved.length === 1, "the mirror's saved snapshot");
  const bar = await panel(page, BAR);
  assert.equal(bar.save, "disabled");
  assert.equal(bar.offline, "Saving a snapshot requires a connection to the server. Exporting also works offline.");
  // The saved box of the bar opens as the settings say; opened, it stays so.
  assert.equal(await page.isHidden(`${BAR} .snap-load`), true);
  await page.click(`${BAR} .snap-saved-box summary`);
  await until(() => h.settings.snapSavedOpen === true, "the open box stored");
  await page.click(`${BAR} .snap-load`);
  await showing(page, BAR, ["# Two"]);
  assert.equal((await panel(page, BAR)).save, "disabled");
  const path = join(folder("out"), "Kept.md");
  mkdirSync(join(path, ".."), { recursive: true });
  h.dialogs.push(path);
  await page.click(`${BAR} .snap-export`);
  await waitToast(page, "ok", /^Exported: 1 entry, /);
  assert.equal(readFileSync(path, "utf8"), "# Two\n");
  await page.evaluate(() => window.app.closeSession());
  await page.close();

  // A mirror (an opened backup): the window reads the mode once at start.
  const backups = folder("backups");
  mkdirSync(backups);
  await call("local_open", { dir: folder("backed"), create: true });
  await call("realm_create", { realm: 0, name: "Book", long: "" });
  await call("anchor_new", { realm: 1, u: 1, text: "# Old" });
  await call("snapshot_save", { u: 1, name: "Then", anchor: null, refs: [{ realm: 1, u: 1, v: vOf(1, 1), lane: "NL" }] });
  await call("backup_call", { op: "backup_settings_set", args: { dir: backups } });
  await call("backup_call", { op: "backup_now", args: {} });
  await call("session_close");
  const [item] = (await call("archive_list", { dir: backups })).items;
  const mirror = await call("archive_open", { dir: backups, folder: item.folder, label: "then" });
  assert.equal(mirror.mode, "mirror");
  h.settings = { ...h.settings, snapDraft: { u: 1, name: "", anchor: null, entries: [{ realm: 1, u: 1, v: vOf(1, 1), lane: "NL", title: "# Old" }] } };
  const win = await h.open("snapshot", "#snapshot");
  await until(async () => (await panel(win, WIN))?.saved.length === 1, "the backup's saved snapshot");
  assert.deepEqual(await titles(win, WIN), ["# Old"]);
  assert.equal((await panel(win, WIN)).save, "disabled");
  assert.equal(
    (await panel(win, WIN)).offline,
    "Saving a snapshot requires a connection to the server. Exporting also works offline.",
  );
});

test("saved snapshots whose names differ only in case or a trailing blank stay apart", async () => {
  const info = await bookStore();
  const refs = [{ realm: 1, u: 1, v: vOf(1, 1), lane: "NL" }];
  // The store keeps names trimmed: the third is a second "Plan".
  const saved = [];
  for (const name of ["Plan", "plan", "Plan "]) saved.push(await call("snapshot_save", { u: 1, name, anchor: null, refs }));
  assert.equal(new Set(saved.map((s) => s.anchor)).size, 3);
  await openMain(info);
  const win = await h.open("snapshot", "#snapshot");
  await until(async () => (await panel(win, WIN))?.saved.length === 3, "all three listed");
  assert.deepEqual(await win.$$eval(`${WIN} .snap-saved-name`, (bs) => bs.map((b) => b.textContent)), ["Plan", "plan", "Plan"]);
  assert.deepEqual(
    await win.$$eval(`${WIN} .snap-rev option`, (os) => os.map((o) => [o.value, o.textContent])),
    saved.map((s) => [String(s.anchor), s.name]),
  );
  // Each loads its own snapshot, and saves a revision of that one.
  await win.click(`${WIN} .snap-saved-row:nth-child(3) .snap-load`);
  await until(async () => (await panel(win, WIN)).mode === "rev", "the third loaded");
  assert.equal(await win.inputValue(`${WIN} .snap-rev`), String(saved[2].anchor));
  await win.click(`${WIN} .snap-save`);
  await waitToast(win, "ok", "“Plan” saved.");
  assert.equal(calls("snapshot_save", "snapshot").at(-1).args.anchor, saved[2].anchor);
  const listed = (await call("snapshot_list", { u: 1 })).snapshots.map((s) => [s.anchor, s.revisions.length]);
  assert.deepEqual(listed, saved.map((s, i) => [s.anchor, i === 2 ? 2 : 1]));
});

test("the window's pin: on by default, switched off it stays off", async () => {
  const info = await bookStore();
  await openMain(info);
  let win = await h.open("snapshot", "#snapshot");
  await win.waitForSelector(`${WIN} .snap-pin`);
  await until(() => h.windows.get("snapshot").options.keepAbove === true, "always on top");
  assert.equal(await win.evaluate(() => document.querySelector(".snap-pin").classList.contains("on")), true);
  assert.equal(await win.getAttribute(`${WIN} .snap-pin`, "title"), "Always on top");
  await win.click(`${WIN} .snap-pin`);
  await until(() => h.windows.get("snapshot").options.keepAbove === false, "not on top");
  assert.equal(await win.evaluate(() => localStorage.getItem("orvalin.snap.pin")), "0");
  await win.close();
  win = await h.open("snapshot", "#snapshot");
  await win.waitForSelector(`${WIN} .snap-pin`);
  assert.equal(await win.evaluate(() => document.querySelector(".snap-pin").classList.contains("on")), false);
  assert.notEqual(h.windows.get("snapshot").options.keepAbove, true);
  await win.click(`${WIN} .snap-pin`);
  await until(() => h.windows.get("snapshot").options.keepAbove === true, "on top again");
  assert.equal(await win.evaluate(() => localStorage.getItem("orvalin.snap.pin")), "1");
});
