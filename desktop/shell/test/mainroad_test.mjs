// The main road in the real program under a virtual display: from the start
// view a new folder is created, the first realm made on the workspace's
// card, a text written in NL and saved with Ctrl+S, its heading shown in the
// preview, a new version made, NL detached into its window and brought
// back. The start view and the workspace with the rendered text, light and
// dark, are compared with the reference pictures (references.mjs; the rules
// and ORV_UPDATE_REFERENCES=1 as for app_test.mjs).
//
// Then the reload offer: NL holds a saved text and unsaved typing, a second
// workspace window changes and saves the same cell, and saving NL meets the
// changed cell: the conflict dialog offers the stored text's differences
// with the user's text, and "Keep my revision" stores that text. The store
// is read through the program's own command wrapper at each point, so an
// overwrite nobody was asked about would show.
//
// usage: node mainroad_test.mjs PROGRAM OUT
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pictureTools, referenceComparer } from "./references.mjs";
import { keepShot, shown, until, visible, windowAt, withApi } from "./page_calls.mjs";
import { runSessionChecks } from "./webdriver.mjs";

const WIDTH = 1024;
const HEIGHT = 640;
// WebDriver's key codes. WebKitWebDriver lets go of a modifier only at the
// end of a call (NULL does not), so each chord is a call of its own.
const CTRL = "\uE009";
const ENTER = "\uE007";

const [program, out] = process.argv.slice(2);
if (!program || !out) {
  process.stderr.write("usage: node mainroad_test.mjs PROGRAM OUT\n");
  process.exit(2);
}
const dist = process.env.ORV_FRONTEND_DIST;
rmSync(out, { recursive: true, force: true });

const tools = await pictureTools("mainroad");
const { PNG } = tools;
let fail;
const compare = referenceComparer({ tag: "mainroad", out, tools, fail: () => fail });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const started = Date.now();
const phase = (name) => process.stderr.write(`mainroad: ${((Date.now() - started) / 1000).toFixed(1)} s: ${name}\n`);

// The folder the start view creates; the program makes it.
const work = mkdtempSync(join(tmpdir(), "orvalin-mainroad-"));
const folder = join(work, "notes");

// The stored text of a cell, through the program.
async function stored(s, v, lane = "NL") {
  return s.executeAsync(
    `
    const [addr, done] = arguments;
    md.api.cellLoad(addr).then((r) => done(r.text), (e) => done({ failed: JSON.stringify(e) }));`,
    { realm: 1, u: 1, v, lane },
  );
}

// A shot of the window in `theme`, with what changes from run to run
// hidden: the folder's path, the status bar's time of saving, toasts,
// tooltips, the text cursor and the overlay scrollbars, which show for a
// while after any scrolling.
async function shoot(s, theme) {
  await s.executeAsync(
    `
    const [theme, done] = arguments;
    (async () => {
      const button = document.querySelector(".theme-toggle");
      if (button && document.documentElement.dataset.theme !== theme) button.click();
      else document.documentElement.dataset.theme = theme;
      if (!document.getElementById("shot-style")) {
        const style = document.createElement("style");
        style.id = "shot-style";
        style.textContent = "* { scrollbar-width: none; } ::-webkit-scrollbar { display: none; }";
        document.head.appendChild(style);
      }
      for (const el of document.querySelectorAll(".mode-target")) el.textContent = "notes";
      for (const el of document.querySelectorAll(".statusbar .status-text")) el.textContent = "";
      for (const el of document.querySelectorAll(".toast, .ov-tip")) el.remove();
      document.activeElement && document.activeElement.blur();
      await document.fonts.ready;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      done();
    })();`,
    theme,
  );
  await sleep(150);
  return PNG.sync.read(await s.screenshot());
}

async function handles(s) {
  return (await s.windowHandles()).length;
}

// Types into the editor of pane `side` in the current window.
async function typeInPane(s, side, text) {
  await s.sendKeys(await s.findElement(`.pane-${side} .cm-content`), text);
}

// Ctrl and `key` in the editor of pane `side`.
async function ctrlInPane(s, side, key) {
  await typeInPane(s, side, CTRL + key);
}

// The pane's state by its class ("st-saved", "st-unsaved", ...).
async function paneState(s, side) {
  return s.execute(`return document.querySelector(".pane-${side} .pane-state")?.className.replace("pane-state", "").trim() ?? null`);
}

async function waitState(s, side, state, ms = 10000) {
  const got = await until(s, `return document.querySelector(".pane-${side} .pane-state")?.classList.contains(arguments[0]) || null;`, ms, "st-" + state);
  if (!got) {
    await keepShot(s, out, "mainroad", `state-${side}-${state}`);
    fail(`${side}'s state is ${JSON.stringify(await paneState(s, side))}, not st-${state}`);
  }
  return !!got;
}

async function mainRoad(s) {
  await s.setWindowRect({ width: WIDTH, height: HEIGHT });
  if (!(await shown(s, ".start .tab-single"))) return fail("the program starts without the start view");
  await sleep(400);
  compare("mainroad-start-light", await shoot(s, "light"));
  compare("mainroad-start-dark", await shoot(s, "dark"));
  await shoot(s, "light");

  phase("the start view");
  // A new folder, typed.
  await s.click(await s.findElement('.start [data-tab="single"]'));
  await s.sendKeys(await s.findElement(".tab-single .dir"), folder);
  await s.click(await s.findElement(".tab-single .create"));
  if (!(await shown(s, ".first-realm .fr-do"))) return fail("the new folder shows no first-realm card");
  await withApi(s, dist);

  phase("the folder");
  // The first realm.
  await s.sendKeys(await s.findElement(".first-realm .fr-short"), "Notes");
  await s.click(await s.findElement(".first-realm .fr-do"));
  if (!(await shown(s, ".view-workspace .panes"))) return fail("the first realm shows no panes");

  phase("the first realm");
  // A new anchor written in NL and saved with Ctrl+S.
  await s.click(await s.findElement(".addressbar .new-anchor"));
  if (!(await shown(s, ".pane-NL .cm-content"))) return fail("a new anchor shows no NL editor");
  const text = "# Main road\n\nWritten in the *real* program, with $a^2 + b^2 = c^2$.";
  await typeInPane(s, "NL", text.replaceAll("\n", ENTER));
  await ctrlInPane(s, "NL", "s");
  await waitState(s, "NL", "saved");
  const first = await stored(s, 100000000);
  if (first !== text) return fail("after Ctrl+S anchor 1 holds " + JSON.stringify(first));

  phase("saved");
  // The preview shows the heading.
  await s.click(await s.findElement('.pane-NL .seg [data-view="preview"]'));
  const heading = await until(s, `return document.querySelector(".pane-NL .preview h1")?.textContent || null;`);
  if (heading !== "Main road") fail("the preview's heading reads " + JSON.stringify(heading));
  const formula = await until(s, `return document.querySelector(".pane-NL .preview .katex") ? true : null;`);
  if (!formula) fail("the preview shows no formula");
  await sleep(300);
  compare("mainroad-workspace-light", await shoot(s, "light"));
  compare("mainroad-workspace-dark", await shoot(s, "dark"));
  await shoot(s, "light");

  phase("previewed");
  // A new version of it.
  await s.click(await s.findElement(".addressbar .new-version"));
  const versions = await until(s, `const o = document.querySelectorAll(".addressbar .ver-sel option"); return o.length === 2 && o[1].selected ? o.length : null;`);
  if (versions !== 2) fail("after a new version the version select holds " + JSON.stringify(await s.execute(`return [...document.querySelectorAll(".addressbar .ver-sel option")].map((o) => o.textContent)`)));
  if ((await stored(s, 100000001)) !== text) fail("version 2 holds " + JSON.stringify(await stored(s, 100000001)));

  phase("a new version");
  // NL into its own window and back.
  const main = await s.windowHandle();
  await s.click(await s.findElement(".pane-NL .detach"));
  const paneWindow = await windowAt(s, "#pane/NL/1/1/100000001/main");
  if (!paneWindow) return fail("detaching NL opened no pane window at v 100000001");
  if (!(await shown(s, ".detached-hint"))) fail("the workspace shows no hint of the detached NL");
  await s.switchToWindow(paneWindow);
  if (!(await shown(s, ".pane-NL"))) {
    await keepShot(s, out, "mainroad", "pane-window");
    return fail("the pane window shows no NL pane");
  }
  const there = await until(s, `return document.querySelector(".pane-NL .preview h1")?.textContent || document.querySelector(".pane-NL .cm-content")?.textContent || null;`);
  if (!there || !there.includes("Main road")) fail("the pane window shows " + JSON.stringify(there));
  await s.click(await s.findElement(".pane-NL .detach"));
  await s.switchToWindow(main);
  let gone = false;
  for (let i = 0; i < 100 && !gone; ++i) {
    gone = !(await s.windowHandles()).includes(paneWindow);
    if (!gone) await sleep(100);
  }
  if (!gone) fail("the pane window stayed open after going back");
  if (!(await shown(s, ".view-workspace .pane-NL"))) fail("NL is not back in the workspace");
  if (await s.execute(`return document.querySelector(".detached-hint")?.getClientRects().length > 0`)) fail("the detached hint stays after NL came back");
  phase("detached and back");
  return true;
}

// The reload offer in a single store: a second window saves the cell
// between NL's load and its save.
async function reloadOffer(s) {
  const main = await s.windowHandle();
  const v = 100000001;
  await s.click(await s.findElement('.pane-NL .seg [data-view="edit"]'));
  await ctrlInPane(s, "NL", "a");
  await typeInPane(s, "NL", "Saved in window 1.");
  await ctrlInPane(s, "NL", "s");
  await waitState(s, "NL", "saved");
  if ((await stored(s, v)) !== "Saved in window 1.") return fail("the first save stored " + JSON.stringify(await stored(s, v)));
  await typeInPane(s, "NL", ENTER + "Typed, not saved.");
  await waitState(s, "NL", "unsaved");

  phase("saved once, typed");
  // A second workspace window at the same position.
  const before = await handles(s);
  await s.click(await s.findElement(".addressbar .ws-new"));
  const second = await windowAt(s, "#ws/2/1/1/" + v);
  if (!second) return fail(`the new window is not ws-2 at v ${v} (${before} windows before)`);
  await s.switchToWindow(second);
  await withApi(s, dist);
  const loaded = await until(s, `return document.querySelector(".pane-NL .cm-content")?.textContent === "Saved in window 1." || null;`);
  if (!loaded) return fail("window 2's NL shows " + JSON.stringify(await s.execute(`return document.querySelector(".pane-NL .cm-content")?.textContent ?? null`)));
  await s.execute(`document.querySelector('.pane-NL .seg [data-view="edit"]')?.click()`);
  await ctrlInPane(s, "NL", "a");
  await typeInPane(s, "NL", "Changed in window 2.");
  await ctrlInPane(s, "NL", "s");
  await waitState(s, "NL", "saved");
  if ((await stored(s, v)) !== "Changed in window 2.") return fail("window 2 stored " + JSON.stringify(await stored(s, v)));

  phase("saved in window 2");
  // Window 1 saves over a cell that moved on: nothing is written, the
  // dialog offers the reload with the user's text.
  await s.switchToWindow(main);
  const mine = "Saved in window 1.\nTyped, not saved.";
  await ctrlInPane(s, "NL", "s");
  if (!(await shown(s, ".conflict-modal .cf-keep"))) return fail("saving over the changed cell offered no reload");
  if ((await stored(s, v)) !== "Changed in window 2.") fail("the refused save changed the cell to " + JSON.stringify(await stored(s, v)));
  const dialog = await s.execute(`
    const m = document.querySelector(".conflict-modal");
    return {
      edit: m.querySelector(".cf-edit")?.value ?? null,
      server: [...m.querySelectorAll(".cf-line.cf-server")].map((l) => l.textContent),
      mine: [...m.querySelectorAll(".cf-line.cf-mine")].map((l) => l.textContent),
    };`);
  if (dialog.edit !== mine) fail("the dialog's text area holds " + JSON.stringify(dialog.edit));
  if (!dialog.server.some((l) => l.includes("Changed in window 2."))) fail("the dialog's server lines are " + JSON.stringify(dialog.server));
  if (!dialog.mine.some((l) => l.includes("Typed, not saved."))) fail("the dialog's own lines are " + JSON.stringify(dialog.mine));
  if ((await paneState(s, "NL")) === "st-saved") fail("NL reads saved while its save was refused");

  // The toasts of the change and of the refused save (and a late one of
  // the new version) stand over the dialog's foot in a window this small:
  // clicked away, as a user does.
  for (const toast of await s.findElements(".toast")) await s.click(toast).catch(() => {});
  await s.click(await s.findElement(".conflict-modal .cf-keep"));
  const closed = await until(s, `return document.querySelector(".conflict-modal") ? null : true;`);
  if (!closed) fail("the dialog stays after keeping");
  await waitState(s, "NL", "saved");
  const kept = await stored(s, v);
  if (kept !== mine) fail("keeping stored " + JSON.stringify(kept));

  phase("kept");
  // Window 2 follows.
  await s.switchToWindow(second);
  const followed = await until(s, `return document.querySelector(".pane-NL .cm-content")?.textContent === arguments[0] || null;`, 10000, mine.replace("\n", ""));
  if (!followed) fail("window 2's NL did not follow: " + JSON.stringify(await s.execute(`return document.querySelector(".pane-NL .cm-content")?.textContent ?? null`)));
  await s.switchToWindow(main);
}

await runSessionChecks(
  "mainroad",
  program,
  [],
  async (s, failWith) => {
    fail = failWith;
    try {
      if (await mainRoad(s)) await reloadOffer(s);
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  },
  200,
);
