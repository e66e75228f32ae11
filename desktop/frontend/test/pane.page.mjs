// The editor pane on the built bundle in Chromium: loading and saving per
// mode with the state labels, saves and loads that overlap, the leave
// question, changes from elsewhere, the conflict actions and dialog, the
// reload offer of sessions without drafts, images from attachments,
// writing mode, search marks and database links. A fake back end answers
// the cell commands; the reload offer also runs against the real one.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { CommandError, Harness, assetPath, sleep, startupReply, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const MDHELP = () => assetPath(dist, /^mdhelp-\w+\.js$/);
const PNG =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const V1 = 100000000;
const A = { realm: 3, u: 1, v: V1 };
const B = { realm: 3, u: 1, v: 2 * V1 };

// ---- the fake back end ----

let fake;
function freshFake(mode = "single") {
  fake = {
    client: mode === "client",
    writable: true,
    cells: new Map(), // "realm/u/v/lane" → text
    drafts: new Map(), // same key → {text, base, updated_ms, conflict, error, pending}
    conflicts: new Map(), // same key → the cell_conflict reply
    holds: new Map(), // command → [promise to wait for, in order]
    keepResult: true,
    images: new Map([["pic.png", PNG], ["two words.png", PNG]]),
    linkWindow: null,
    real: false, // the bridge answers the commands
  };
}
const key = (a) => `${a.realm}/${a.u}/${a.v}/${a.lane}`;

// The next call of `cmd` waits until the returned function is called.
function hold(cmd) {
  let release;
  const p = new Promise((r) => (release = r));
  if (!fake.holds.has(cmd)) fake.holds.set(cmd, []);
  fake.holds.get(cmd).push(p);
  return release;
}

function changed(addr) {
  return new CommandError({
    code: "CONFLICT",
    key: "CONFLICT.cell_changed",
    message: `R${addr.realm} u${addr.u} v${addr.v} ${addr.lane}: the state has changed since loading; nothing was overwritten`,
    params: { addr: `R${addr.realm} u${addr.u} v${addr.v} ${addr.lane}` },
  });
}

async function handler(cmd, args, label) {
  if (fake.real && cmd !== "settings_load") return startupReply(cmd);
  const waiting = fake.holds.get(cmd);
  if (waiting && waiting.length > 0) await waiting.shift();
  switch (cmd) {
    case "settings_load":
      return label === "reuse" ? { language: "en", dbLinkReuse: true } : { language: "en" };
    case "cell_load": {
      const k = key(args.addr);
      return {
        text: fake.cells.get(k) ?? null,
        local: fake.client ? (fake.drafts.get(k) ?? null) : null,
        writable: fake.writable,
        client: fake.client,
      };
    }
    case "cell_save": {
      const k = key(args.addr);
      const stored = fake.cells.get(k) ?? null;
      if (fake.client) {
        if (args.text === (stored ?? "")) {
          fake.drafts.delete(k);
          return { kind: "unchanged", seq: null };
        }
        fake.drafts.set(k, { text: args.text, base: args.base, updated_ms: 1, conflict: false, error: null, pending: false });
        return { kind: "local", seq: null };
      }
      if ((args.base ?? null) !== stored) throw changed(args.addr);
      if (args.text === (stored ?? "")) return { kind: "unchanged", seq: null };
      fake.cells.set(k, args.text);
      return { kind: "stored", seq: 7 };
    }
    case "anchor_new":
      return { v: 9 * V1, pending: false };
    case "cell_conflict":
      return fake.conflicts.get(key(args.addr));
    case "conflict_keep":
      return fake.keepResult;
    case "local_discard":
      fake.drafts.delete(key(args.addr));
      return true;
    case "conflict_as_version":
      return { v: args.addr.v + 1, pending: true };
    case "attach_image":
      return fake.images.get(args.name) ?? "";
    case "link_window_get":
      return fake.linkWindow;
    case "link_window_set":
      fake.linkWindow = args.label;
      return null;
    default:
      return startupReply(cmd);
  }
}

// ---- the page ----

let h;
let page;
before(async () => {
  freshFake();
  h = await Harness.start({ dist, handler, bridge: true });
  page = await openPaneWindow("panes");
});
after(() => h && h.close());
beforeEach(async () => {
  freshFake();
  await mk();
});
afterEach(async () => {
  await page.evaluate(() => {
    for (const p of [window.nl, window.nr]) if (p && p.isWriting) p.setWriting(false);
    document.querySelectorAll(".toast, .ls-overlay").forEach((t) => t.remove());
  });
  h.calls.length = 0;
  h.dialogs.length = 0;
  h.dialogsShown.length = 0;
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the page reported errors");
});

// The next call of `cmd` fails with the error object.
function failNext(cmd, error) {
  const p = Promise.reject(new CommandError(error));
  p.catch(() => {});
  if (!fake.holds.has(cmd)) fake.holds.set(cmd, []);
  fake.holds.get(cmd).push(p);
}

// A window whose page holds both panes side by side, with a host that logs
// what the panes tell it.
async function openPaneWindow(label) {
  const p = await h.open(label, "#tastenkuerzel");
  await p.waitForSelector(".keys-window");
  await p.evaluate(async (mdhelp) => {
    window.md = await import(mdhelp);
    window.mk = (detached = false) => {
      document.querySelector(".test-panes")?.remove();
      const box = document.createElement("div");
      box.className = "test-panes";
      box.style.cssText = "position:fixed;inset:0;z-index:100;display:flex;gap:8px;padding:8px;background:#fff";
      document.body.append(box);
      window.log = { changed: 0, created: [], first: [], adopt: [], snap: [], detach: [], reattach: [], self: [], opened: [] };
      const host = (side) => ({
        detached,
        onChanged: () => window.log.changed++,
        onCreated: (v, pending) => window.log.created.push([side, v, pending]),
        onFirstEdit: (s) => window.log.first.push(s),
        onAdoptOld: (text) => window.log.adopt.push(text),
        onAddSnapshot: detached ? undefined : (...a) => window.log.snap.push(a),
        onDetach: (s) => window.log.detach.push(s),
        onReattach: (s) => window.log.reattach.push(s),
        onMaximize: () => {},
      });
      window.nl = new window.md.EditorPane("NL", host("NL"));
      window.nr = new window.md.EditorPane("NR", host("NR"));
      for (const p of [window.nl, window.nr]) {
        p.el.style.flex = "1 1 0";
        box.append(p.el);
      }
    };
    window.mk();
  }, MDHELP());
  return p;
}

const mk = (detached = false) => page.evaluate((d) => window.mk(d), detached);
// Starts pane.show without waiting for it; `done()` waits.
const show = (addr, side = "NL") =>
  page.evaluate(([a, s]) => (s === "NL" ? window.nl : window.nr).show(a), [addr, side]);
const paneInfo = (side = "NL") =>
  page.evaluate((s) => {
    const p = s === "NL" ? window.nl : window.nr;
    const q = (sel) => p.el.querySelector(sel);
    return {
      state: p.state,
      label: q(".pane-state").textContent,
      tip: q(".pane-state").title,
      dirty: p.isDirty,
      text: p.currentText,
      editor: q(".cm-content").textContent,
      readOnly: q(".cm-content").getAttribute("contenteditable") !== "true",
      saveHidden: q(".save").hidden,
      saveDisabled: q(".save").disabled,
      discardHidden: q(".discard").hidden,
      conflictHidden: q(".pane-conflict").hidden,
      banner: q(".pane-banner").hidden ? null : q(".pane-banner").textContent,
      pos: q(".pos").textContent,
      view: p.el.dataset.view,
    };
  }, side);
const calls = (cmd) => h.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
// The toasts shown, as [kind, text]; taken off the page, since they stand
// over the dialog's buttons.
const toasts = (take = true) =>
  page.evaluate((off) => {
    const all = [...document.querySelectorAll(".toast")];
    if (off) all.forEach((t) => t.remove());
    return all.map((t) => [t.className.replace("toast toast-", ""), t.textContent]);
  }, take);
async function typeIn(side, text) {
  await page.click(`.pane-${side} .cm-content`);
  await page.keyboard.press("Control+End");
  await page.keyboard.type(text);
}
const save = (side = "NL") => page.evaluate((s) => (s === "NL" ? window.nl : window.nr).save(), side);

// ---- loading and saving ----

test("load and save in a single store: states, base, unchanged and the read-only cell", async () => {
  fake.cells.set("3/1/100000000/NL", "# One");
  await show(A);
  let p = await paneInfo();
  assert.deepEqual([p.state, p.label, p.text, p.editor, p.dirty], ["saved", "Saved", "# One", "# One", false]);
  assert.deepEqual([p.saveHidden, p.saveDisabled, p.discardHidden, p.conflictHidden, p.banner], [false, true, true, true, null]);
  assert.equal(p.pos, "R3 · u1 · v100,000,000 · NL");

  await typeIn("NL", "!");
  p = await paneInfo();
  assert.deepEqual([p.state, p.label, p.dirty, p.saveDisabled], ["unsaved", "Unsaved", true, false]);
  assert.deepEqual(await page.evaluate(() => window.log.first), ["NL"]);
  assert.match(await page.textContent(".pane-NL .cursor"), /^Ln 1, Col 7 · 6 characters$/);
  await page.keyboard.press("Control+s");
  await until(async () => (await paneInfo()).state === "saved", "the save");
  assert.deepEqual(calls("cell_save"), [{ addr: { ...A, lane: "NL" }, text: "# One!", base: "# One" }]);
  assert.equal(fake.cells.get("3/1/100000000/NL"), "# One!");
  assert.equal(await page.evaluate(() => window.log.changed), 1);
  // A clean pane has nothing to save.
  assert.equal(await save(), true);
  assert.equal(calls("cell_save").length, 1);

  // "unchanged" takes the saved text as the base as well.
  await typeIn("NL", "x");
  await page.keyboard.press("Backspace");
  await save();
  assert.equal(h.calls.filter((c) => c.cmd === "cell_save").at(-1).args.base, "# One!");
  await typeIn("NL", "?");
  await save();
  assert.equal(calls("cell_save").at(-1).base, "# One!");
  assert.equal(fake.cells.get("3/1/100000000/NL"), "# One!?");

  // Nothing shown, an empty cell, a read-only cell.
  await show(null);
  p = await paneInfo();
  assert.deepEqual([p.state, p.pos, p.editor, p.readOnly, p.saveHidden], ["empty", "", "", true, true]);
  await show(B);
  p = await paneInfo();
  assert.deepEqual([p.state, p.label, p.readOnly, p.saveHidden], ["empty", "Empty", false, false]);
  fake.writable = false;
  await show(B, "NR");
  p = await paneInfo("NR");
  assert.deepEqual([p.state, p.label, p.readOnly, p.saveHidden, p.view], ["readonly", "Read-only", true, true, "preview"]);
  assert.equal(await page.textContent(".pane-NR .preview"), "Empty.");
  assert.equal(await page.textContent(".pane-NL .preview"), "");
  await page.click(".pane-NL .seg [data-view=preview]");
  assert.equal(await page.textContent(".pane-NL .preview"), "Empty – just start writing.");
});

test("load and save with drafts: local, synced, unchanged, discard, pending, error and conflict", async () => {
  freshFake("client");
  fake.cells.set("3/1/100000000/NL", "server");
  await show(A);
  let p = await paneInfo();
  assert.deepEqual([p.state, p.label, p.discardHidden], ["synced", "Synced", true]);
  await typeIn("NL", " mine");
  assert.equal((await paneInfo()).discardHidden, false, "a dirty pane offers the discard button");
  await save();
  p = await paneInfo();
  assert.deepEqual([p.state, p.label, p.tip, p.discardHidden, p.conflictHidden], [
    "local",
    "Saved locally – not synced",
    "Saved in the local Orvdb. The change only goes to the server with “Sync”.",
    false,
    true,
  ]);
  assert.equal(calls("cell_save")[0].base, "server");

  // Back to the server's text: "unchanged" drops the draft.
  await page.click(".pane-NL .cm-content");
  await page.keyboard.press("Control+End");
  for (let i = 0; i < 5; i++) await page.keyboard.press("Backspace");
  await save();
  p = await paneInfo();
  assert.deepEqual([p.state, p.discardHidden], ["synced", true]);
  assert.equal(fake.drafts.size, 0);

  // Discard asks, drops the draft and loads the server's text.
  fake.drafts.set("3/1/100000000/NL", { text: "draft", base: "server", updated_ms: 1, conflict: false, error: null, pending: false });
  await show(A);
  assert.deepEqual([(await paneInfo()).state, (await paneInfo()).text], ["local", "draft"]);
  h.dialogs.push("cancel");
  await page.click(".pane-NL .discard");
  await until(() => h.dialogsShown.length === 1, "the question");
  assert.equal(h.dialogsShown[0].options.text, "Really discard the locally saved change? The server state will be loaded again.");
  assert.deepEqual(h.dialogsShown[0].options.buttons, { ok: "Discard", cancel: "Cancel" });
  assert.equal(calls("local_discard").length, 0);
  h.dialogs.push("ok");
  await page.evaluate(() => window.nl.discard());
  p = await paneInfo();
  assert.deepEqual([p.state, p.text, calls("local_discard").length], ["synced", "server", 1]);

  // A pending draft with a stored error.
  fake.drafts.set("3/1/100000000/NL", {
    text: "new",
    base: null,
    updated_ms: 1,
    conflict: false,
    error: { code: "PERMISSION_DENIED", message: "no write grant for R3" },
    pending: true,
  });
  await show(A);
  p = await paneInfo();
  assert.deepEqual([p.state, p.label, p.tip, p.banner], [
    "pending",
    "New – number pending",
    "no write grant for R3",
    "Newly created – the server assigns the final number at the next sync.",
  ]);

  // A conflicting draft: the four conflict buttons instead of discard.
  fake.drafts.set("3/1/100000000/NL", { text: "mine", base: "old", updated_ms: 1, conflict: true, error: null, pending: false });
  await show(A);
  p = await paneInfo();
  assert.deepEqual([p.state, p.label, p.conflictHidden, p.discardHidden], ["conflict", "Conflict – not synced", false, true]);
  assert.deepEqual(
    await page.$$eval(".pane-NL .pane-conflict button", (bs) => bs.map((b) => [b.className.split(" ").at(-1), b.textContent])),
    [
      ["cf-diff-btn", "View differences"],
      ["cf-keep-btn", "Keep my revision"],
      ["cf-take-btn", "Take server revision"],
      ["cf-ver-btn", "As new version"],
    ],
  );
});

test("typing during a save keeps the pane dirty; the next save sends the old base unless the first was stored", async () => {
  for (const mode of ["client", "single"]) {
    freshFake(mode);
    fake.cells.set("3/1/100000000/NL", "base");
    await show(A);
    await typeIn("NL", " one");
    const release = hold("cell_save");
    const first = save();
    await until(async () => (await paneInfo()).state === "saving", "the save to start");
    assert.equal((await paneInfo()).label, "Saving…");
    await page.keyboard.type(" two");
    release();
    assert.equal(await first, true);
    let p = await paneInfo();
    assert.deepEqual([p.state, p.dirty, p.saveDisabled], ["unsaved", true, false], mode);
    await save();
    const sent = calls("cell_save");
    assert.deepEqual(
      sent.map((s) => [s.text, s.base]),
      [
        ["base one", "base"],
        ["base one two", mode === "single" ? "base one" : "base"],
      ],
      mode,
    );
    p = await paneInfo();
    assert.deepEqual([p.state, p.dirty], [mode === "single" ? "saved" : "local", false]);
    h.calls.length = 0;
  }
});

test("a stale load is dropped; a failed load shows the error state", async () => {
  fake.cells.set("3/1/100000000/NL", "first");
  fake.cells.set("3/1/200000000/NL", "second");
  const release = hold("cell_load");
  const slow = show(A);
  await until(async () => (await paneInfo()).state === "loading", "the first load");
  assert.equal((await paneInfo()).label, "Loading…");
  await show(B);
  release();
  await slow;
  const p = await paneInfo();
  assert.deepEqual([p.text, p.pos], ["second", "R3 · u1 · v200,000,000 · NL"]);

  failNext("cell_load", { code: "NOT_FOUND", key: "NOT_FOUND.realm", message: "no realm 3" });
  await show(A);
  const e = await paneInfo();
  assert.deepEqual([e.state, e.label, e.text], ["error", "Error", "second"]);
  assert.ok(e.tip !== "", "the error is the state's tooltip");
});

test("the leave question: save, discard, a failing save moves on, a new anchor goes without a question", async () => {
  fake.cells.set("3/1/100000000/NL", "a");
  fake.cells.set("3/1/200000000/NL", "b");
  await show(A);
  await typeIn("NL", "1");
  h.dialogs.push("ok");
  await show(B);
  assert.deepEqual(h.dialogsShown.map((d) => [d.options.text, d.options.kind, d.options.buttons]), [
    ["NL has unsaved changes. Save?", "warning", { ok: "Save", cancel: "Discard" }],
  ]);
  assert.equal(fake.cells.get("3/1/100000000/NL"), "a1");
  assert.equal((await paneInfo()).text, "b");

  await typeIn("NL", "2");
  h.dialogs.push("cancel");
  await show(A);
  assert.equal(fake.cells.get("3/1/200000000/NL"), "b");
  assert.deepEqual([(await paneInfo()).text, (await paneInfo()).dirty], ["a1", false]);

  // A save that fails still moves on.
  await typeIn("NL", "3");
  h.dialogs.push("ok");
  failNext("cell_save", { code: "IO", message: "disk full" });
  await show(B);
  assert.equal((await paneInfo()).text, "b");
  assert.deepEqual(await toasts(), [["error", "disk full"]]);

  // The new anchor: banner, no text refused, creation; dropped silently.
  h.dialogsShown.length = 0;
  await page.evaluate(() => window.nl.startNew(3, 1));
  let p = await paneInfo();
  assert.deepEqual([p.state, p.label, p.pos, p.view, p.readOnly], ["new", "New anchor", "R3 · U1 · new anchor", "edit", false]);
  assert.equal(p.banner, "New anchor: start writing and save – the server assigns the anchor number.");
  assert.equal(await save(), false);
  assert.deepEqual((await toasts()).at(-1), ["error", "A new anchor needs text."]);
  await page.keyboard.type("Fresh");
  await show(A);
  assert.equal(h.dialogsShown.length, 0, "no question for a new anchor");
  assert.equal(calls("anchor_new").length, 0);
  await page.evaluate(() => window.nl.startNew(3, 1));
  await page.keyboard.type("Fresh");
  assert.equal(await save(), true);
  assert.deepEqual(calls("anchor_new"), [{ realm: 3, u: 1, text: "Fresh" }]);
  p = await paneInfo();
  assert.deepEqual([p.dirty, p.banner], [false, null]);
  assert.deepEqual(await page.evaluate(() => window.log.created), [["NL", 9 * V1, false]]);
});

test("a change from elsewhere reloads a clean pane and only tells a dirty one", async () => {
  for (const mode of ["client", "single"]) {
    freshFake(mode);
    fake.cells.set("3/1/100000000/NL", "old");
    await show(A);
    fake.cells.set("3/1/100000000/NL", "new");
    await page.evaluate(() => window.nl.serverChanged());
    assert.equal((await paneInfo()).text, "new");
    await typeIn("NL", "!");
    fake.cells.set("3/1/100000000/NL", "newer");
    h.calls.length = 0;
    await page.evaluate(() => window.nl.serverChanged());
    const p = await paneInfo();
    assert.deepEqual([p.text, p.dirty, calls("cell_load").length], ["new!", true, 0]);
    const want =
      mode === "client"
        ? "NL: There is a newer revision on the server. Your unsaved change stays; after saving, “Sync” will report the conflict."
        : "NL: The cell was changed elsewhere. Your unsaved change stays; saving will offer to reload and compare.";
    assert.deepEqual(await toasts(), [["info", want]]);
    await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
    await page.evaluate(() => window.nl.markClean());
  }
});

// ---- conflicts ----

async function conflicted(text = "mine") {
  freshFake("client");
  fake.cells.set("3/1/100000000/NL", "server");
  fake.drafts.set("3/1/100000000/NL", { text, base: "old", updated_ms: 1, conflict: true, error: null, pending: false });
  await show(A);
}

test("the conflict buttons: keep, take and as new version", async () => {
  await conflicted();
  h.dialogs.push("cancel");
  await page.click(".pane-NL .cf-keep-btn");
  await until(() => h.dialogsShown.length === 1, "the keep question");
  assert.equal(h.dialogsShown[0].options.buttons.ok, "Keep my revision");
  await sleep(50);
  assert.equal(calls("conflict_keep").length, 0);

  h.dialogs.push("ok");
  fake.keepResult = false;
  await page.evaluate(() => window.nl.resolve("keep"));
  assert.deepEqual(calls("conflict_keep"), [{ addr: { ...A, lane: "NL" }, text: null }]);
  assert.deepEqual(await toasts(), [["ok", "Your revision now matches the server revision; there’s nothing left to send."]]);
  assert.equal(calls("cell_load").length, 2, "reloaded after the answer");

  h.dialogs.push("ok");
  await page.evaluate(() => window.nl.resolve("take"));
  assert.equal(h.dialogsShown.at(-1).options.text, "Discard your local revision and take the server revision? Your change will be lost.");
  assert.deepEqual(h.dialogsShown.at(-1).options.buttons, { ok: "Take server revision", cancel: "Cancel" });
  assert.equal((await toasts()).at(-1)[1], "Server revision taken.");
  let p = await paneInfo();
  assert.deepEqual([p.state, p.text, p.conflictHidden], ["synced", "server", true]);

  await conflicted();
  await page.evaluate(() => window.nl.resolve("version"));
  assert.deepEqual(calls("conflict_as_version").at(-1), { addr: { ...A, lane: "NL" } });
  assert.equal((await toasts()).at(-1)[1], "Your revision becomes a new version at the next sync (the server assigns the number).");
  assert.deepEqual(await page.evaluate(() => window.log.created), [["NL", V1 + 1, true]]);

  // A dirty pane saves first; a failing save abandons the resolution.
  await typeIn("NL", "+");
  failNext("cell_save", { code: "IO", message: "disk full" });
  h.calls.length = 0;
  await page.evaluate(() => window.nl.resolve("take"));
  assert.deepEqual([calls("cell_save").length, calls("local_discard").length], [1, 0]);
  p = await paneInfo();
  assert.deepEqual([p.state, p.dirty], ["error", true]);
});

test("the conflict dialog: author, differences, insert at the cursor, keep and take", async () => {
  await conflicted("one\nmine\nthree");
  fake.conflicts.set("3/1/100000000/NL", {
    server_text: "one\ntheirs\nthree\nfour",
    server_user: "anna",
    server_ts_ms: Date.UTC(2026, 0, 2, 3, 4, 5),
    local_text: "one\nmine\nthree",
  });
  const run = page.evaluate(() => window.nl.resolve("diff"));
  await page.waitForSelector(".ls-overlay .conflict-modal");
  const box = await page.evaluate(() => {
    const m = document.querySelector(".conflict-modal");
    return {
      role: m.getAttribute("role"),
      title: m.querySelector(".ls-modal-head h2").textContent,
      addr: m.querySelector(".cf-addr").textContent,
      by: m.querySelector(".cf-by").textContent,
      steps: m.querySelectorAll(".cf-steps li").length,
      legend: [...m.querySelectorAll(".cf-legend")].map((l) => l.textContent),
      rows: [...m.querySelectorAll(".cf-line")].map((r) => [r.className, r.querySelector(".cf-text").textContent, Boolean(r.querySelector(".cf-ins"))]),
      edit: m.querySelector(".cf-edit").value,
      spell: m.querySelector(".cf-edit").spellcheck,
      buttons: [...m.querySelectorAll(".ls-modal-foot button")].map((b) => b.textContent),
    };
  });
  assert.equal(box.role, "dialog");
  assert.equal(box.title, "Resolve conflict");
  assert.equal(box.addr, "R3 · u1 · v100,000,000 · NL");
  assert.match(box.by, /^Server revision by anna, .+:04:05/);
  assert.equal(box.steps, 3);
  assert.deepEqual(box.legend, ["only on the server", "only on your side"]);
  assert.deepEqual(box.rows, [
    ["cf-line", "one", false],
    ["cf-line cf-server", "theirs", true],
    ["cf-line cf-mine", "mine", false],
    ["cf-line", "three", false],
    ["cf-line cf-server", "four", true],
  ]);
  assert.deepEqual([box.edit, box.spell], ["one\nmine\nthree", false]);
  assert.deepEqual(box.buttons, ["Take server revision", "Cancel", "Keep my revision"]);

  // Insert at the cursor in the middle of a line: a newline goes first.
  await page.evaluate(() => {
    const e = document.querySelector(".cf-edit");
    e.focus();
    e.setSelectionRange(6, 6); // "one\nmi|ne"
  });
  await page.click(".cf-line.cf-server >> nth=0 >> .cf-ins");
  let edit = await page.evaluate(() => {
    const e = document.querySelector(".cf-edit");
    return [e.value, e.selectionStart];
  });
  assert.deepEqual(edit, ["one\nmi\ntheirs\nne\nthree", 14]);
  // At a line start no newline is needed; the list follows the text.
  await page.evaluate(() => document.querySelector(".cf-edit").setSelectionRange(0, 0));
  await page.click(".cf-line.cf-server >> nth=-1 >> .cf-ins");
  edit = await page.evaluate(() => document.querySelector(".cf-edit").value);
  assert.equal(edit, "four\none\nmi\ntheirs\nne\nthree");
  assert.equal(await page.$$eval(".cf-line.cf-server", (rs) => rs.length), 1);

  await page.fill(".cf-edit", "merged");
  await page.click(".cf-keep");
  assert.equal(await run, undefined);
  assert.deepEqual(calls("conflict_keep"), [{ addr: { ...A, lane: "NL" }, text: "merged" }]);
  assert.equal(await page.$(".ls-overlay"), null);
  assert.deepEqual((await toasts()).at(-1), ["ok", "Your revision will be sent to the server at the next sync."]);

  // Take asks, discards the draft and reloads; Escape just closes.
  await conflicted();
  fake.conflicts.set("3/1/100000000/NL", { server_text: null, server_user: null, server_ts_ms: null, local_text: "mine" });
  let again = page.evaluate(() => window.nl.resolve("diff"));
  await page.waitForSelector(".conflict-modal");
  assert.equal(await page.textContent(".cf-by"), "The cell is empty on the server");
  await page.keyboard.press("Escape");
  await again;
  assert.equal(calls("local_discard").length, 0);
  again = page.evaluate(() => window.nl.resolve("diff"));
  await page.waitForSelector(".conflict-modal");
  h.dialogs.push("ok");
  await page.click(".cf-take");
  await again;
  assert.equal(calls("local_discard").length, 1);
  assert.equal((await paneInfo()).text, "server");

  // A failing cell_conflict shows a toast and no dialog.
  await conflicted();
  fake.conflicts.delete("3/1/100000000/NL");
  failNext("cell_conflict", { code: "NOT_FOUND", message: "no draft" });
  await page.evaluate(() => window.nl.resolve("diff"));
  assert.equal(await page.$(".ls-overlay"), null);
  assert.deepEqual((await toasts()).at(-1), ["error", "no draft"]);
});

test("the conflict dialog lists all server lines, then all own lines, above 4,000,000 line pairs", async () => {
  const server = Array.from({ length: 2001 }, (_, i) => "s" + (i % 5)).join("\n");
  const own = Array.from({ length: 2000 }, (_, i) => "s" + (i % 5)).join("\n");
  await conflicted(own);
  fake.conflicts.set("3/1/100000000/NL", { server_text: server, server_user: "bo", server_ts_ms: null, local_text: own });
  const run = page.evaluate(() => window.nl.resolve("diff"));
  await page.waitForSelector(".conflict-modal");
  const rows = await page.$$eval(".cf-line", (rs) => rs.map((r) => r.className));
  assert.equal(rows.length, 4001);
  assert.ok(rows.slice(0, 2001).every((c) => c === "cf-line cf-server"));
  assert.ok(rows.slice(2001).every((c) => c === "cf-line cf-mine"));
  assert.match(await page.textContent(".cf-by"), /^Server revision by bo, \?$/);
  await page.click(".cf-cancel");
  await run;
});

test("the reload offer without drafts: a failed save keeps the text; keep, take and cancel", async () => {
  fake.cells.set("3/1/100000000/NL", "line 1\nline 2");
  await show(A);
  await typeIn("NL", "\nmine");
  // Someone else writes the cell.
  fake.cells.set("3/1/100000000/NL", "line 1\nline 2\ntheirs");
  const first = save();
  await page.waitForSelector(".conflict-modal");
  let p = await paneInfo();
  assert.deepEqual([p.state, p.dirty, p.text], ["error", true, "line 1\nline 2\nmine"]);
  assert.deepEqual((await toasts())[0], ["error", "R3 u1 v100000000 NL: the state has changed since loading; nothing was overwritten"]);
  const box = await page.evaluate(() => {
    const m = document.querySelector(".conflict-modal");
    return {
      by: m.querySelector(".cf-by"),
      intro: m.querySelector(".cf-intro").textContent,
      legend: m.querySelector(".cf-legend.cf-server").textContent,
      rows: [...m.querySelectorAll(".cf-line")].map((r) => r.className.replace("cf-line", "").trim() + ":" + r.querySelector(".cf-text").textContent),
      edit: m.querySelector(".cf-edit").value,
    };
  });
  assert.equal(box.by, null, "no author line");
  assert.equal(box.intro, "The cell was changed elsewhere since you loaded it, so your text was not saved. You decide; nothing happens automatically.");
  assert.equal(box.legend, "only in the stored revision");
  assert.deepEqual(box.rows, [":line 1", ":line 2", "cf-server:theirs", "cf-mine:mine"]);
  assert.equal(box.edit, "line 1\nline 2\nmine");
  assert.equal(calls("cell_conflict").length, 0);

  // Cancel: the pane stays dirty with the user's text.
  await page.click(".cf-cancel");
  assert.equal(await first, false);
  p = await paneInfo();
  assert.deepEqual([p.dirty, p.text, p.saveDisabled], [true, "line 1\nline 2\nmine", false]);

  // Keep: saved with the freshly loaded text as the base; the cell moves
  // once more first, which offers the newest text again.
  const second = save();
  await page.waitForSelector(".conflict-modal");
  assert.equal((await toasts()).length, 1, "the failed save's toast");
  fake.cells.set("3/1/100000000/NL", "line 1\nline 2\ntheirs 2");
  await page.click(".cf-line.cf-server >> .cf-ins");
  await page.click(".cf-keep");
  await until(async () => (await page.$$eval(".cf-line.cf-server", (rs) => rs.map((r) => r.textContent))).some((t) => t.includes("theirs 2")), "the newest text");
  assert.equal((await toasts()).at(-1)[0], "error");
  assert.ok(await page.$(".conflict-modal"), "the offer stays open");
  await page.fill(".cf-edit", "line 1\nline 2\ntheirs 2\nmine");
  await page.click(".cf-keep");
  assert.equal(await second, true);
  assert.equal(fake.cells.get("3/1/100000000/NL"), "line 1\nline 2\ntheirs 2\nmine");
  assert.deepEqual(calls("cell_save").slice(-2).map((s) => s.base), ["line 1\nline 2\ntheirs", "line 1\nline 2\ntheirs 2"]);
  assert.deepEqual((await toasts()).at(-1), ["ok", "Your revision has been saved."]);
  p = await paneInfo();
  assert.deepEqual([p.state, p.dirty, p.text], ["saved", false, "line 1\nline 2\ntheirs 2\nmine"]);

  // Take: asks, then shows the stored text.
  await typeIn("NL", "\nlost");
  fake.cells.set("3/1/100000000/NL", "stored");
  const third = save();
  await page.waitForSelector(".conflict-modal");
  assert.equal((await toasts()).length, 1, "the failed save's toast");
  h.dialogs.push("cancel");
  await page.click(".cf-take");
  await until(() => h.dialogsShown.length === 1, "the question");
  assert.ok(await page.$(".conflict-modal"), "a no keeps the offer");
  h.dialogs.push("ok");
  await page.click(".cf-take");
  assert.equal(await third, true);
  p = await paneInfo();
  assert.deepEqual([p.state, p.dirty, p.text], ["saved", false, "stored"]);
});

// The session of the pane's bridge, and `other(text)`: a write by someone
// else. In a single store that is another window of the same session; in a
// hosted session a client of the server, whose draft the sync sends.
async function realSession(kind, dir) {
  const cell = { ...A, lane: "NL" };
  if (kind === "single") {
    await h.backend.call("local_open", { dir, create: true });
    await h.backend.call("realm_create", { realm: 3, name: "drei", long: null });
    return {
      other: async (text) => {
        const base = (await h.backend.call("cell_load", { addr: cell })).text;
        await h.backend.call("cell_save", { addr: cell, text, base });
      },
      end: () => h.backend.call("session_close", {}),
    };
  }
  const data = join(dir, "server");
  await h.backend.call("server_init", { dir: data, admin: "admin", password: "geheim123", names: [], serverName: "Pane" });
  await h.backend.call("server_start", { dir: data, listen: "127.0.0.1:0" });
  await h.backend.call("realm_create", { realm: 3, name: "drei", long: null });
  const { addr } = await h.backend.call("server_status");
  const client = await Harness.bridge();
  const base = join(dir, "client");
  const { fingerprint } = await client.call("client_probe", { server: addr, base });
  const connDir = await client.call("client_trust", { server: addr, base, label: "Pane", fingerprint });
  await client.call("client_connect", { server: addr, user: "admin", password: "geheim123", dir: connDir });
  return {
    other: async (text) => {
      const loaded = (await client.call("cell_load", { addr: cell })).text;
      await client.call("cell_save", { addr: cell, text, base: loaded });
      const sync = await client.call("sync_all", { fetchAll: false });
      assert.deepEqual([sync.sent, sync.conflicts], [1, []]);
    },
    end: async () => {
      await client.close();
      await h.backend.call("server_stop", {});
      await h.backend.call("session_close", {}).catch(() => {});
    },
  };
}

test("the reload offer against the real back end, single and hosted: a second writer between load and save; cancel, keep, take", async () => {
  fake.real = true;
  const cell = { ...A, lane: "NL" };
  const stored = async () => (await h.backend.call("cell_load", { addr: cell })).text;
  for (const kind of ["single", "hosted"]) {
    const dir = mkdtempSync(join(tmpdir(), "orv-pane-"));
    let session = null;
    try {
      session = await realSession(kind, dir);
      const { other } = session;
      await other("line 1\nline 2");
      await show(A);
      let p = await paneInfo();
      assert.deepEqual([p.state, p.text], ["saved", "line 1\nline 2"], kind);
      await typeIn("NL", "\nmine");
      await other("line 1\nline 2\ntheirs");

      // Cancel: nothing written, the pane keeps the text and stays dirty.
      const first = save();
      await page.waitForSelector(".conflict-modal");
      assert.deepEqual(await toasts(), [["error", "R3 u1 v100000000 NL: the state has changed since loading; nothing was overwritten"]]);
      assert.deepEqual(
        await page.$$eval(".cf-line", (rs) => rs.map((r) => r.className.replace("cf-line", "").trim() + ":" + r.querySelector(".cf-text").textContent)),
        [":line 1", ":line 2", "cf-server:theirs", "cf-mine:mine"],
      );
      await page.click(".cf-cancel");
      assert.equal(await first, false);
      p = await paneInfo();
      assert.deepEqual([p.dirty, p.text], [true, "line 1\nline 2\nmine"]);
      assert.equal(await stored(), "line 1\nline 2\ntheirs");

      // Keep: the other writer strikes once more while the offer is open;
      // the offer shows the newest text, and the next keep stores.
      const second = save();
      await page.waitForSelector(".conflict-modal");
      await toasts();
      await other("line 1\nline 2\ntheirs 2");
      await page.click(".cf-keep");
      await until(
        async () => (await page.$$eval(".cf-line.cf-server .cf-text", (rs) => rs.map((r) => r.textContent))).includes("theirs 2"),
        "the newest text",
      );
      assert.equal(await stored(), "line 1\nline 2\ntheirs 2");
      await toasts();
      await page.click(".cf-line.cf-server >> .cf-ins");
      assert.equal(await page.inputValue(".cf-edit"), "line 1\nline 2\nmine\ntheirs 2\n");
      await page.click(".cf-keep");
      assert.equal(await second, true);
      assert.equal(await stored(), "line 1\nline 2\nmine\ntheirs 2\n");
      p = await paneInfo();
      assert.deepEqual([p.state, p.dirty, p.text], ["saved", false, "line 1\nline 2\nmine\ntheirs 2\n"]);

      // The pane's base is the stored text now: its next save goes through.
      await typeIn("NL", "more");
      assert.equal(await save(), true);
      assert.equal(await stored(), "line 1\nline 2\nmine\ntheirs 2\nmore");

      // Take: asks, then shows the other writer's text; nothing overwritten.
      await typeIn("NL", " lost");
      await other("theirs 3");
      const third = save();
      await page.waitForSelector(".conflict-modal");
      await toasts();
      h.dialogs.push("ok");
      await page.click(".cf-take");
      assert.equal(await third, true);
      p = await paneInfo();
      assert.deepEqual([p.state, p.dirty, p.text], ["saved", false, "theirs 3"]);
      assert.equal(await stored(), "theirs 3");
      await toasts();
    } finally {
      if (session) await session.end();
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

// ---- preview, images, marks ----

test("images are looked up by bare name only; search marks in the editor and the preview", async () => {
  fake.cells.set(
    "3/1/100000000/NR",
    `![a](pic.png) ![b](./pic.png) ![c](two%20words.png) ![d](dir/pic.png) ![e](${PNG}) ![f](missing.png)\n\n" +
      "cat concat $cat$ Cat`,
  );
  await show(A, "NR");
  await until(async () => (await page.$$eval(".pane-NR .preview img[src^='data:']", (is) => is.length)) === 4, "the images");
  assert.deepEqual(calls("attach_image").map((c) => [c.realm, c.u, c.name]), [
    [3, 1, "pic.png"],
    [3, 1, "pic.png"],
    [3, 1, "two words.png"],
    [3, 1, "missing.png"],
  ]);
  assert.deepEqual(
    await page.$$eval(".pane-NR .preview img", (is) => is.map((i) => i.getAttribute("src")?.slice(0, 5) ?? null)),
    ["data:", "data:", "data:", "dir/p", "data:", null],
  );

  await page.evaluate(() => window.nr.setMarks([{ text: "cat", kind: "word" }], true));
  assert.deepEqual(await page.$$eval(".pane-NR mark.search-hit", (ms) => ms.map((m) => m.textContent)), ["cat", "Cat"]);
  await page.evaluate(() => window.nr.setView("edit"));
  assert.deepEqual(await page.$$eval(".pane-NR .cm-search-hit", (ms) => ms.map((m) => m.textContent)), ["cat", "cat", "Cat"]);
  // The first match is selected (the focused editor shows it as the page's selection).
  await page.click(".pane-NR .cm-content");
  await page.evaluate(() => window.nr.setMarks([{ text: "concat", kind: "part" }], true));
  assert.equal(await page.evaluate(() => document.getSelection().toString()), "concat");
  await page.evaluate(() => window.nr.setMarks([], false));
  assert.equal(await page.$$eval(".pane-NR .cm-search-hit", (ms) => ms.length), 0);

  // The folder source is left to the page, which asks the bundle for it
  // (once per rendering).
  await until(() => h.errors.includes("no file for /dir/pic.png"), "the page's own request");
  const own = (e) => e === "no file for /dir/pic.png" || e.endsWith("status of 404 (Not Found)");
  assert.ok(h.errors.every(own), h.errors.join("\n"));
  h.errors.length = 0;
});

// ---- writing mode ----

test("writing mode: one pane at a time, full screen as before, Escape and the key", async () => {
  fake.cells.set("3/1/100000000/NL", "text");
  await show(A);
  const screen = () => h.windows.get("panes").options.fullscreen === true;
  h.windows.get("panes").options.fullscreen = false;
  await page.click(".pane-NL .cm-content");
  await page.keyboard.press("Control+Alt+f");
  await until(() => screen(), "full screen");
  let s = await page.evaluate(() => [window.nl.isWriting, document.body.classList.contains("writing-mode"), window.nl.el.className]);
  assert.deepEqual(s.slice(0, 2), [true, true]);
  assert.match(s[2], /\bwriting\b/);
  assert.match(s[2], /\breveal\b/);
  assert.equal(await page.getAttribute(".pane-NL .write", "title"), "Exit writing mode (Esc or Ctrl+Alt+F)");
  // The toolbar switch follows writeToolbar here, mdToolbar outside.
  assert.equal(await page.getAttribute(".pane-NL .md-toggle", "title"), "Keep the Markdown toolbar visible in writing mode on/off");
  await page.evaluate(() => window.nl.el.querySelector(".md-toggle").click());
  assert.deepEqual(await page.evaluate(() => [window.nl.el.classList.contains("write-bar-on"), window.nl.el.classList.contains("md-off")]), [true, false]);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("cm-content")), true, "the editor has the focus back");
  await page.evaluate(() => window.nl.el.querySelector(".md-toggle").click());
  // The other pane takes over without leaving full screen.
  await page.evaluate(() => window.nr.setWriting(true));
  s = await page.evaluate(() => [window.nl.isWriting, window.nr.isWriting, document.body.classList.contains("writing-mode")]);
  assert.deepEqual(s, [false, true, true]);
  assert.equal(screen(), true);
  await page.keyboard.press("Escape");
  await until(() => !screen(), "full screen off");
  assert.equal(await page.evaluate(() => window.nr.isWriting || document.body.classList.contains("writing-mode")), false);

  assert.equal(await page.getAttribute(".pane-NL .md-toggle", "title"), "Show/hide Markdown toolbar");
  await page.evaluate(() => window.nl.el.querySelector(".md-toggle").click());
  assert.deepEqual(await page.evaluate(() => [window.nl.el.classList.contains("md-off"), window.nr.el.classList.contains("md-off")]), [true, true]);
  assert.equal(await page.isHidden(".pane-NL .md-bar-host"), true);
  await page.evaluate(() => window.nl.el.querySelector(".md-toggle").click());
  assert.equal(await page.isHidden(".pane-NL .md-bar-host"), false);

  // Already in full screen: it stays so.
  h.windows.get("panes").options.fullscreen = true;
  await page.click(".pane-NL .cm-content");
  await page.keyboard.press("Control+Alt+f");
  await until(() => page.evaluate(() => window.nl.isWriting), "writing mode");
  await page.keyboard.press("Control+Alt+f");
  await until(() => page.evaluate(() => !window.nl.isWriting), "writing mode off");
  await sleep(50);
  assert.equal(screen(), true);
  assert.equal(h.calls.filter((c) => c.cmd === "shell:window_set_fullscreen" && c.args.on === false).length, 1);
  h.windows.get("panes").options.fullscreen = false;
});

// ---- database links ----

test("database links: a new window, the reused link window, this window, and the setting", async () => {
  const wire = (p) =>
    p.evaluate(() => {
      window.md.setLinkHandler({
        check: (a) => (a.realm === 9 ? "Realm 9 is not readable." : null),
        self: (a) => window.log.self.push(a),
        newWindow: async (a) => {
          window.log.opened.push(a);
          return "ws-" + (window.log.opened.length + 1);
        },
      });
    });
  await wire(page);
  fake.cells.set("3/1/100000000/NR", "[[R3 u1 v5 five]] [[R9 u1 v1 hidden]]");
  await show(A, "NR");
  const link = ".pane-NR .preview a.dblink >> nth=0";
  await page.click(link);
  await until(() => fake.linkWindow === "ws-2", "the link window stored");
  assert.deepEqual(await page.evaluate(() => window.log.opened), [{ realm: 3, u: 1, v: 5 }]);
  assert.equal(calls("link_window_get").length, 0);

  // Mod-click reuses: here when this is the link window, else the other.
  fake.linkWindow = "panes";
  await page.click(link, { modifiers: ["Control"] });
  await until(() => page.evaluate(() => window.log.self.length === 1), "self");
  const other = await h.open("ws-2", "#tastenkuerzel");
  await other.evaluate(() => {
    window.gotos = [];
    window.addEventListener("orvalin:event", (e) => e.detail.event === "orvalin:goto" && window.gotos.push(e.detail.payload));
  });
  fake.linkWindow = "ws-2";
  await page.bringToFront();
  await page.click(link, { modifiers: ["Control"] });
  await until(() => other.evaluate(() => window.gotos.length === 1), "the goto event");
  assert.deepEqual(await other.evaluate(() => window.gotos[0]), { realm: 3, u: 1, v: 5 });
  assert.equal(h.focused, "ws-2");
  // A link window that has gone: a new one.
  fake.linkWindow = "ws-7";
  await page.click(link, { modifiers: ["Control"] });
  await until(() => page.evaluate(() => window.log.opened.length === 2), "a new window");
  // The check refuses before anything opens.
  await page.click(".pane-NR .preview a.dblink >> nth=1");
  await until(async () => (await toasts(false)).length > 0, "the toast");
  assert.deepEqual(await toasts(), [["error", "Realm 9 is not readable."]]);
  await other.close();

  // With the setting "reuse", a plain click reuses and Mod-click opens.
  const reuse = await openPaneWindow("reuse");
  await wire(reuse);
  fake.linkWindow = "reuse";
  await reuse.evaluate((a) => window.nr.show(a), A);
  await reuse.click(link);
  await until(() => reuse.evaluate(() => window.log.self.length === 1), "self");
  await reuse.click(link, { modifiers: ["Control"] });
  await until(() => reuse.evaluate(() => window.log.opened.length === 1), "a new window");
  await reuse.close();
  await page.bringToFront();
});

// ---- module functions and the rest of the head ----

test("change events carry this window's label; the dirty probe; old versions; snapshot and detach", async () => {
  await page.evaluate(() => {
    window.seen = [];
    window.addEventListener("orvalin:event", (e) => e.detail.event === "orvalin:changed" && window.seen.push(e.detail.payload));
  });
  await page.evaluate(() => window.md.emitChanged([{ realm: 3, u: 1, v: 5, lane: "NL" }], true));
  await until(() => page.evaluate(() => window.seen.length === 1), "the event");
  const ev = await page.evaluate(() => window.seen[0]);
  assert.deepEqual(ev, { realm_list: true, realms: [], cells: [{ realm: 3, u: 1, v: 5, lane: "NL" }], head: 0, origin: "panes" });
  assert.equal(await page.evaluate((e) => window.md.isOwnChange(e), ev), true);
  assert.equal(await page.evaluate((e) => window.md.isOwnChange({ ...e, origin: "ws-2" }), ev), false);
  assert.equal(await page.evaluate(() => window.md.isOwnChange({ cells: [] })), false);

  assert.equal(await page.evaluate(() => window.md.hasUnsavedChanges()), false);
  await page.evaluate(() => window.md.setDirtyProbe(() => window.nl.isDirty || window.nr.isDirty));
  fake.cells.set("3/1/100000000/NL", "# Title\n\nbody");
  await show(A);
  await typeIn("NL", "x");
  assert.equal(await page.evaluate(() => window.md.hasUnsavedChanges()), true);
  await page.evaluate(() => window.nl.markClean());
  assert.equal(await page.evaluate(() => window.md.hasUnsavedChanges()), false);

  // An older version: banner, read-only, preview, adopt.
  await page.evaluate(() => window.nl.setOld({ n: 2, top: 5 }));
  let p = await paneInfo();
  assert.deepEqual([p.state, p.label, p.readOnly, p.view, p.saveHidden], ["old", "Older version – read-only", true, "preview", true]);
  assert.match(p.banner, /^V2 is no longer the newest version \(V5 exists\)\. Changes are only possible in a new version\.Adopt as new version$/);
  await page.click(".pane-NL .adopt");
  assert.deepEqual(await page.evaluate(() => window.log.adopt), ["# Title\n\nbodyx"]);
  await page.evaluate(() => window.nr.setOld({ n: 2, top: 5 }));
  assert.equal((await paneInfo("NR")).banner, null, "NR ignores it");
  await page.evaluate(() => window.nl.setOld(null));
  assert.equal((await paneInfo()).readOnly, false);

  await page.evaluate(() => window.nl.setView("edit"));
  await page.click(".pane-NL .to-snap");
  assert.deepEqual(await page.evaluate(() => window.log.snap), [["NL", "# Title", false, false]]);
  await typeIn("NL", "y");
  assert.equal(await page.getAttribute(".pane-NL .detach", "title"), "Open in separate window");
  h.dialogs.push("cancel");
  await page.click(".pane-NL .detach");
  await until(() => page.evaluate(() => window.log.detach.length === 1), "detach");
  assert.equal(h.dialogsShown.length, 1, "the leave question came first");

  // A detached pane: no large view, no snapshot, "Back to main window".
  // (The pointer leaves first: the tooltip takes the title of what it is over.)
  await page.mouse.move(1, 1);
  await mk(true);
  assert.equal(await page.$(".pane-NL .maximize"), null);
  assert.equal(await page.$(".pane-NL .to-snap"), null);
  assert.equal(await page.getAttribute(".pane-NL .detach", "title"), "Back to main window");
  await page.click(".pane-NL .detach");
  await until(() => page.evaluate(() => window.log.reattach.length === 1), "reattach");
  await mk();
});
