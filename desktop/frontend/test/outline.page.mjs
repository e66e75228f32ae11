// The outline view on the built bundle in Chromium with the real back end
// (the command bridge over temporary stores): the rows, moves by button and
// key, saving against the loaded stamp and a concurrent change refused, the
// natural order, the export and its file name, the leave and switch
// questions, jumping and deleting, changes from elsewhere and the read-only
// sessions.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { Harness, assetPath, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
const START = 100000000;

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

const calls = (cmd) => h.calls.filter((c) => c.cmd === cmd);
const call = (cmd, args = {}) => h.backend.call(cmd, args);

function folder() {
  const dir = mkdtempSync(join(tmpdir(), "orv-ol-"));
  folders.push(dir);
  return dir;
}

// Realm 1 "Book" with u 1 (anchors 1 "# One", 2 "## Two", 3 without
// heading, 4 "# Four") and u 2 "Side: a/b" (one anchor); realm 2 "Notes".
// The natural levels: 1, 2, 2, 1.
async function bookStore() {
  const info = await call("local_open", { dir: join(folder(), "store"), create: true });
  await call("realm_create", { realm: 0, name: "Book", long: "The book" });
  await call("realm_create", { realm: 0, name: "Notes", long: "" });
  for (const text of ["# One\nfirst body\nsecond line", "## Two", "plain text", "# Four"]) {
    await call("anchor_new", { realm: 1, u: 1, text });
  }
  await call("ubahn_create", { realm: 1, short: "Side: a/b", long: "Side line" });
  await call("anchor_new", { realm: 1, u: 2, text: "# Side *one*\n\n## Part" });
  return info;
}

// The main window with the session, showing the outline view.
async function openOutline(info, settings = {}) {
  h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 }, outlineLines: 2, ...settings };
  const page = await h.open("main");
  await page.waitForSelector(".app .topbar");
  await page.evaluate(async (src) => {
    window.app = await import(src);
  }, APP());
  await page.evaluate((s) => window.app.setSession(s), info);
  await page.waitForSelector(".view-workspace");
  await page.evaluate(() => window.app.showView("outline"));
  await page.waitForSelector(".view-outline .ol-card");
  return page;
}

// What each row shows: "k:level" in order, and more per row.
const shape = (page) => page.$$eval(".view-outline .ol-row", (rs) => rs.map((r) => `${r.querySelector(".ol-k").textContent}:${r.querySelector(".ol-level").textContent}`).join(" "));
const rows = (page) =>
  page.$$eval(".view-outline .ol-row", (rs) =>
    rs.map((r) => ({
      i: r.dataset.i,
      lvl: r.style.getPropertyValue("--lvl"),
      text: [...r.querySelectorAll(".ol-head > *, .ol-line")].map((e) => e.textContent).join(" | "),
      sel: r.classList.contains("sel"),
      moved: r.classList.contains("moved"),
      off: ["up", "down", "left", "right"].filter((m) => r.querySelector(".ol-" + m).disabled).join(","),
      del: r.querySelector(".ol-del") !== null,
    })),
  );
const state = (page) =>
  page.evaluate(() => {
    const q = (s) => document.querySelector(".view-outline " + s);
    return {
      text: q(".ol-state").textContent,
      save: !q(".ol-save").disabled,
      discard: !q(".ol-discard").disabled,
      reset: !q(".ol-reset").disabled,
      export: !q(".ol-export").disabled,
      ro: !q(".ol-ro").hidden,
      realm: q(".ol-realm").value,
      u: q(".ol-u").value,
    };
  });
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) => [t.className.replace("toast toast-", ""), t.textContent]));
const hasToast = async (page, kind, text) => (await toasts(page)).some(([k, t]) => k === kind && (text instanceof RegExp ? text.test(t) : t === text));
const waitToast = (page, kind, text) => until(() => hasToast(page, kind, text), `toast ${kind} “${text}”`);
const waitShape = (page, want) => until(async () => (await shape(page)) === want, "rows " + want);
const stored = async (realm, u) => (await call("outline_get", { realm, u, lines: 0 })).entries.map((e) => `A${e.k}:L${e.level}`).join(" ");

test("rows, moves by button and key, save with the stamp, natural order", async () => {
  const page = await openOutline(await bookStore(), { last: { realm: 1, u: 1, v: START } });
  await waitShape(page, "A1:L1 A2:L2 A3:L2 A4:L1");
  // The selects: realm and u-Bahn options with their titles.
  const options = (sel) => page.$$eval(`.view-outline ${sel} option`, (os) => os.map((o) => [o.value, o.textContent, o.title]));
  assert.deepEqual(await options(".ol-realm"), [["1", "R1 · Book", "The book"], ["2", "R2 · Notes", "Notes"]]);
  assert.deepEqual(await options(".ol-u"), [["1", "U1", ""], ["2", "U2 – Side: a/b", "Side line"]]);
  assert.deepEqual(await state(page), {
    text: "Natural order (nothing saved)", save: false, discard: false, reset: false, export: true, ro: false, realm: "1", u: "1",
  });
  assert.deepEqual(await rows(page), [
    { i: "0", lvl: "0", text: "# One | first body", sel: false, moved: false, off: "up,left,right", del: true },
    { i: "1", lvl: "1", text: "## Two", sel: false, moved: false, off: "right", del: true },
    { i: "2", lvl: "1", text: "plain text | no heading", sel: false, moved: false, off: "", del: true },
    { i: "3", lvl: "0", text: "# Four", sel: false, moved: false, off: "down,left", del: true },
  ]);
  assert.equal(await page.getAttribute(".view-outline .ol-row .ol-level", "title"), "Level in the outline");
  assert.equal(await page.getAttribute(".view-outline .ol-row .ol-up", "title"), "move up (with subitems)");
  // The list's padding follows the level: 22 px a level.
  const pad = await page.$$eval(".view-outline .ol-row", (rs) => rs.map((r) => parseFloat(getComputedStyle(r).paddingLeft)));
  assert.equal(pad[1] - pad[0], 22);

  // A click selects and focuses the list; the arrows walk it.
  await page.click('.view-outline .ol-row[data-i="1"] .ol-text');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("ol-list")), true);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown"); // stays on the last row
  assert.deepEqual((await rows(page)).map((r) => r.sel), [false, false, false, true]);
  // Alt-ArrowDown on the last subtree does nothing; Alt-ArrowUp moves A4
  // above A1's subtree.
  await page.keyboard.press("Alt+ArrowDown");
  assert.equal((await state(page)).text, "Natural order (nothing saved)");
  await page.keyboard.press("Alt+ArrowUp");
  await waitShape(page, "A4:L1 A1:L1 A2:L2 A3:L2");
  assert.deepEqual((await rows(page)).map((r) => [r.sel, r.moved]), [[true, true], [false, false], [false, false], [false, false]]);
  assert.deepEqual(await state(page), {
    text: "Changed – not yet saved", save: true, discard: true, reset: true, export: true, ro: false, realm: "1", u: "1",
  });
  // Indent A1 with its subtree under A4, then the level-2 pair stays one
  // below it; A2 cannot go deeper than its predecessor + 1.
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Alt+ArrowRight");
  await waitShape(page, "A4:L1 A1:L2 A2:L3 A3:L3");
  assert.equal((await rows(page))[2].off.includes("right"), true);
  // Buttons: A3 down is the last subtree; A3 left outdents it.
  await page.click('.view-outline .ol-row[data-i="3"] .ol-left');
  await waitShape(page, "A4:L1 A1:L2 A2:L3 A3:L2");
  // The list keeps the focus after a button: up past A1's subtree and back.
  await page.keyboard.press("Alt+ArrowUp");
  await waitShape(page, "A4:L1 A3:L2 A1:L2 A2:L3");
  await page.keyboard.press("Alt+ArrowDown");
  await waitShape(page, "A4:L1 A1:L2 A2:L3 A3:L2");
  // Enter on a focused row button is the button's own, not the list's jump.
  await page.focus('.view-outline .ol-row[data-i="1"] .ol-down');
  await page.keyboard.press("Enter");
  await waitShape(page, "A4:L1 A3:L2 A1:L2 A2:L3");
  assert.equal(await page.evaluate(() => window.app.currentView()), "outline");
  await page.keyboard.press("Alt+ArrowUp");
  await waitShape(page, "A4:L1 A1:L2 A2:L3 A3:L2");

  // Export while dirty is refused before any dialog.
  await page.click(".view-outline .ol-export");
  await waitToast(page, "error", "Save or discard first – the saved outline is what gets exported.");
  assert.equal(h.dialogsShown.length, 0);

  // Save: the entries in list order with the loaded stamp.
  await page.click(".view-outline .ol-save");
  await waitToast(page, "ok", "Outline saved.");
  await until(async () => (await state(page)).text === "Saved outline", "saved state");
  const [set] = calls("outline_set");
  assert.deepEqual(set.args, {
    realm: 1, u: 1, expect: "absent",
    entries: [{ k: 4, level: 1 }, { k: 1, level: 2 }, { k: 2, level: 3 }, { k: 3, level: 2 }],
  });
  assert.equal(await stored(1, 1), "A4:L1 A1:L2 A2:L3 A3:L2");
  // The reload took the new stamp; the next save sends it.
  const got = await call("outline_get", { realm: 1, u: 1, lines: 0 });
  assert.match(got.expect, /^sha256:[0-9a-f]{64}$/);
  assert.deepEqual(await state(page), {
    text: "Saved outline", save: false, discard: false, reset: true, export: true, ro: false, realm: "1", u: "1",
  });
  await page.click('.view-outline .ol-row[data-i="1"] .ol-up');
  await page.click(".view-outline .ol-save");
  await until(() => calls("outline_set").length === 2, "the second save");
  assert.equal(calls("outline_set")[1].args.expect, got.expect);
  await waitShape(page, "A1:L1 A2:L2 A4:L1 A3:L2");

  // Natural order: cancelled, then confirmed.
  h.dialogs.push("cancel", "ok");
  await page.click(".view-outline .ol-reset");
  await until(() => h.dialogsShown.length === 1, "the reset question");
  const q = h.dialogsShown[0].options;
  assert.equal(q.text, "Delete the saved outline and return to the natural order? The texts stay unchanged.");
  assert.deepEqual(q.buttons, { ok: "Natural order", cancel: "Cancel" });
  await sleep(100);
  assert.equal(calls("outline_set").length, 2);
  await page.click(".view-outline .ol-reset");
  await waitToast(page, "ok", "Back to natural order.");
  assert.deepEqual(calls("outline_set")[2].args.entries, []);
  await waitShape(page, "A1:L1 A2:L2 A3:L2 A4:L1");
  assert.equal((await state(page)).text, "Natural order (nothing saved)");
  assert.equal((await call("outline_get", { realm: 1, u: 1, lines: 0 })).stored, false);
});

test("a concurrent change is refused and the edited list kept; discard reloads", async () => {
  const page = await openOutline(await bookStore(), { last: { realm: 1, u: 1, v: START } });
  await waitShape(page, "A1:L1 A2:L2 A3:L2 A4:L1");
  await page.click('.view-outline .ol-row[data-i="3"] .ol-up');
  await waitShape(page, "A4:L1 A1:L1 A2:L2 A3:L2");
  // Someone else stores an outline meanwhile.
  await call("outline_set", { realm: 1, u: 1, entries: [3, 2, 1, 4].map((k) => ({ k, level: 1 })), expect: "" });
  await page.click(".view-outline .ol-save");
  await waitToast(page, "error", "Outline R1 U1 has been changed meanwhile; nothing was overwritten – please reload");
  assert.equal(await shape(page), "A4:L1 A1:L1 A2:L2 A3:L2");
  assert.deepEqual(await state(page), {
    text: "Changed – not yet saved", save: true, discard: true, reset: true, export: true, ro: false, realm: "1", u: "1",
  });
  assert.equal(await stored(1, 1), "A3:L1 A2:L1 A1:L1 A4:L1");
  // Deleting needs a saved or discarded outline.
  await page.click('.view-outline .ol-row[data-i="0"] .ol-del');
  await waitToast(page, "error", "Please save or discard the outline first.");
  assert.equal(calls("content_delete").length, 0);
  await page.click(".view-outline .ol-discard");
  await waitShape(page, "A3:L1 A2:L1 A1:L1 A4:L1");
  assert.equal((await state(page)).text, "Saved outline");

  // Deleting an anchor asks with the dry run's counts and reloads.
  h.dialogs.push("ok");
  await page.click('.view-outline .ol-row[data-i="2"] .ol-del');
  await waitToast(page, "ok", "Anchor 1 deleted.");
  assert.match(h.dialogsShown[0].options.text, /^Delete anchor 1 “# One” with 1 version\(s\) \(1 NL, 0 NR\)\?/);
  await waitShape(page, "A3:L1 A2:L1 A4:L1");

  // A change from elsewhere in this u-Bahn reloads the list while clean.
  const v = (await call("anchor_new", { realm: 1, u: 1, text: "# Five" })).v;
  await h.emit("orvalin:changed", { realm_list: false, realms: [], cells: [{ realm: 1, u: 1, v, lane: "NL" }], head: 0 });
  await waitShape(page, "A3:L1 A2:L1 A4:L1 A5:L1");
});

test("switch and leave questions, export with its file name, jumping to the workspace", async () => {
  const page = await openOutline(await bookStore(), { last: { realm: 1, u: 1, v: START } });
  await waitShape(page, "A1:L1 A2:L2 A3:L2 A4:L1");
  await page.click('.view-outline .ol-row[data-i="1"] .ol-left');
  await waitShape(page, "A1:L1 A2:L1 A3:L2 A4:L1");

  // Switching the u-Bahn with changes asks; refusing keeps all as it was.
  h.dialogs.push("cancel");
  await page.selectOption(".view-outline .ol-u", "2");
  await until(() => h.dialogsShown.length === 1, "the switch question");
  assert.equal(h.dialogsShown[0].options.text, "The outline has unsaved changes. Discard?");
  assert.deepEqual(h.dialogsShown[0].options.buttons, { ok: "Discard", cancel: "Cancel" });
  await until(async () => (await state(page)).u === "1", "u 1 again");
  assert.equal(await shape(page), "A1:L1 A2:L1 A3:L2 A4:L1");
  assert.equal((await state(page)).text, "Changed – not yet saved");
  // The realm select the same way.
  h.dialogs.push("cancel");
  await page.selectOption(".view-outline .ol-realm", "2");
  await until(() => h.dialogsShown.length === 2, "the second question");
  await until(async () => (await state(page)).realm === "1", "realm 1 again");
  // Discarding switches.
  h.dialogs.push("ok");
  await page.selectOption(".view-outline .ol-u", "2");
  await waitShape(page, "A1:L1");
  assert.equal((await state(page)).text, "Natural order (nothing saved)");
  assert.equal(await stored(1, 1), "A1:L1 A2:L2 A3:L2 A4:L1");

  // Export: the u option's text with the forbidden characters replaced.
  const out = join(folder(), "side.md");
  h.dialogs.push(null, out);
  await page.click(".view-outline .ol-export");
  await until(() => h.dialogsShown.length === 4, "the save dialog");
  assert.deepEqual(h.dialogsShown[3].options, { defaultPath: "U2 – Side_ a_b.md", filters: [{ name: "Markdown", extensions: ["md"] }] });
  await sleep(100);
  assert.equal(calls("outline_export").length, 0, "cancelled: nothing exported");
  await page.click(".view-outline .ol-export");
  await waitToast(page, "ok", /^Exported: 1 anchor, \d+ B in \d+ ms · \d+ headings? adjusted · 0 not clean, unchanged\.$/);
  assert.deepEqual(calls("outline_export")[0].args, { realm: 1, u: 2, path: out });
  assert.match(readFileSync(out, "utf8"), /^# Side \*one\*\n\n## Part/);
  // A path the file system refuses: the error as a toast.
  h.dialogs.push(join(folder(), "missing", "x.md"));
  await page.click(".view-outline .ol-export");
  await until(async () => (await toasts(page)).some(([k]) => k === "error"), "the export's error");

  // Leaving with changes asks to save; Save stores them.
  await page.selectOption(".view-outline .ol-u", "1");
  await waitShape(page, "A1:L1 A2:L2 A3:L2 A4:L1");
  await page.click('.view-outline .ol-row[data-i="3"] .ol-up');
  await waitShape(page, "A4:L1 A1:L1 A2:L2 A3:L2");
  h.dialogs.push("ok");
  await page.evaluate(() => window.app.showView("workspace"));
  await until(() => h.dialogsShown.length === 7, "the leave question");
  assert.equal(h.dialogsShown[6].options.text, "The outline has unsaved changes. Save?");
  assert.deepEqual(h.dialogsShown[6].options.buttons, { ok: "Save outline", cancel: "Discard" });
  await until(async () => (await stored(1, 1)) === "A4:L1 A1:L1 A2:L2 A3:L2", "stored on leaving");

  // Discard on leaving keeps the stored outline.
  await page.evaluate(() => window.app.showView("outline"));
  await waitShape(page, "A4:L1 A1:L1 A2:L2 A3:L2");
  await page.click('.view-outline .ol-row[data-i="1"] .ol-up');
  h.dialogs.push("cancel");
  await page.evaluate(() => window.app.showView("workspace"));
  await until(() => h.dialogsShown.length === 8, "the second leave question");
  await page.evaluate(() => window.app.showView("outline"));
  await waitShape(page, "A4:L1 A1:L1 A2:L2 A3:L2");
  assert.equal(calls("outline_set").length, 1);

  // Jumping: Enter and the row's button move the workspace there.
  await page.click('.view-outline .ol-row[data-i="2"] .ol-text');
  await page.keyboard.press("Enter");
  await until(() => page.evaluate(() => !document.querySelector(".view-workspace").hidden), "the workspace");
  await until(async () => (await page.$eval(".view-workspace .a-sel", (s) => s.value)) === "2", "anchor 2 in the workspace");
  await until(async () => (await page.$eval(".view-workspace .ver-sel", (s) => s.value)) === String(2 * START), "its version");
  await until(() => h.settings.last?.v === 2 * START, "the position stored");
});

test("read-only sessions can read and export but not change; no realm shows the hint", async () => {
  const info = await bookStore();
  await call("outline_set", { realm: 1, u: 1, entries: [4, 1].map((k) => ({ k, level: 1 })), expect: "absent" });
  const page = await openOutline({ ...info, mode: "offline" }, { last: { realm: 1, u: 1, v: START } });
  await waitShape(page, "A4:L1 A1:L1 A2:L2 A3:L2");
  assert.deepEqual(await state(page), {
    text: "Saved outline", save: false, discard: false, reset: false, export: true, ro: true, realm: "1", u: "1",
  });
  assert.equal(await page.textContent(".view-outline .ol-ro"), "View and export only: changing the outline requires a connection to the server.");
  assert.deepEqual((await rows(page)).map((r) => [r.off, r.del]), Array(4).fill(["up,down,left,right", false]));
  // The keys change nothing either.
  await page.click('.view-outline .ol-row[data-i="1"] .ol-text');
  await page.keyboard.press("Alt+ArrowUp");
  await sleep(50);
  assert.equal(await shape(page), "A4:L1 A1:L1 A2:L2 A3:L2");
  await page.close();
  h.calls.length = 0;

  // Without realms: nothing to choose, the hint instead of rows.
  const empty = await call("local_open", { dir: join(folder(), "store"), create: true });
  const page2 = await openOutline(empty, { outlineLines: 0 });
  await until(async () => (await page2.textContent(".view-outline .ol-empty")) === "Choose a realm and u-line above.", "the hint");
  assert.deepEqual(await state(page2), {
    text: "Natural order (nothing saved)", save: false, discard: false, reset: false, export: false, ro: false, realm: "", u: "",
  });
  assert.equal(calls("outline_get").length, 0);
  // A realm without anchors, lines 0: the anchor's name stands in.
  await call("realm_create", { realm: 0, name: "Fresh", long: "" });
  await page2.evaluate(() => window.app.showView("workspace"));
  await page2.evaluate(() => window.app.showView("outline"));
  await until(async () => (await page2.textContent(".view-outline .ol-empty")) === "This u-line has no anchors yet.", "no anchors");
  await call("anchor_new", { realm: 1, u: 1, text: "plain" });
  await page2.evaluate(() => window.app.showView("workspace"));
  await page2.evaluate(() => window.app.showView("outline"));
  await until(async () => (await rows(page2)).length === 1, "one row");
  assert.equal((await rows(page2))[0].text, "Anchor 1 | no heading");
  assert.equal(calls("outline_get").at(-1).args.lines, 0);
});

test("the workspace follows an outline saved and an anchor deleted in this window", async () => {
  const page = await openOutline(await bookStore(), { last: { realm: 1, u: 1, v: START } });
  await waitShape(page, "A1:L1 A2:L2 A3:L2 A4:L1");
  const anchors = () => page.$$eval(".view-workspace .a-sel option", (os) => os.map((o) => o.value).join(" "));
  const showWorkspace = async () => {
    await page.evaluate(() => window.app.showView("workspace"));
    await until(() => page.evaluate(() => !document.querySelector(".view-workspace").hidden), "the workspace");
  };
  await showWorkspace();
  await until(async () => (await anchors()) === "1 2 3 4", "the natural order");
  await page.evaluate(() => window.app.showView("outline"));
  await page.click('.view-outline .ol-row[data-i="3"] .ol-up');
  await page.click(".view-outline .ol-save");
  await waitToast(page, "ok", "Outline saved.");
  await showWorkspace();
  await until(async () => (await anchors()) === "4 1 2 3", "the saved order in the workspace");
  assert.equal(await page.$eval(".view-workspace .a-sel", (s) => s.value), "1");

  // The anchor the workspace shows is deleted elsewhere in this window: it
  // moves on to a neighbour.
  await page.evaluate(() => window.app.showView("outline"));
  await waitShape(page, "A4:L1 A1:L1 A2:L2 A3:L2");
  h.dialogs.push("ok");
  await page.click('.view-outline .ol-row[data-i="1"] .ol-del');
  await waitToast(page, "ok", "Anchor 1 deleted.");
  await showWorkspace();
  await until(async () => (await anchors()) === "4 2 3", "anchor 1 gone from the workspace");
  await until(async () => (await page.$eval(".view-workspace .a-sel", (s) => s.value)) !== "1", "a neighbour shown");
});
