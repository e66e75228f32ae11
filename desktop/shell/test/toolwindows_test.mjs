// The tool windows in the real program under a virtual display: a new
// folder and realm, a text saved in NL holding a rare word; the search
// window finds it, opens the hit in the main workspace and the pane marks
// the word. Two files dragged from another program onto the attachments
// window (real XDND through xdotool and the drag source the drop test
// uses) are attached and listed. The search, changes, comparison,
// attachments and snapshot windows are compared with the reference
// pictures (references.mjs; ORV_UPDATE_REFERENCES=1 renews them).
//
// usage: node toolwindows_test.mjs PROGRAM DRAG_SOURCE OUT
import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { keepShot, shown, until, windowAt, withApi } from "./page_calls.mjs";
import { pictureTools, referenceComparer } from "./references.mjs";
import { runSessionChecks } from "./webdriver.mjs";

const WIDTH = 1024;
const HEIGHT = 640;
const CTRL = "\uE009";
const ENTER = "\uE007";
const WORD = "Quillwort";
const TEXT = `# Field notes\n\nThe ${WORD} grows under water at the lake's edge.`;

const [program, dragSource, out] = process.argv.slice(2);
if (!program || !dragSource || !out) {
  process.stderr.write("usage: node toolwindows_test.mjs PROGRAM DRAG_SOURCE OUT\n");
  process.exit(2);
}
const dist = process.env.ORV_FRONTEND_DIST;
rmSync(out, { recursive: true, force: true });

const tools = await pictureTools("toolwindows");
const { PNG } = tools;
let fail;
const compare = referenceComparer({ tag: "toolwindows", out, tools, fail: () => fail });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const started = Date.now();
const phase = (name) => process.stderr.write(`toolwindows: ${((Date.now() - started) / 1000).toFixed(1)} s: ${name}\n`);

const work = mkdtempSync(join(tmpdir(), "orvalin-toolwindows-"));
const folder = join(work, "notes");
const FILES = [join(work, "drop", "lake map.txt"), join(work, "drop", "sample list.md")];
const helpers = [];

// A shot of the current tool window, light, with what changes from run to
// run hidden: the times and dates `fixed` names ([selector, pattern,
// text]: the pattern's matches in the elements' text replaced), toasts,
// tooltips, the text cursor, the scrollbars and the hover of the last click
// (the pointer rests on the window's top left corner, over no control).
async function shoot(s, fixed = []) {
  await s.pointerMove(2, 2);
  await s.executeAsync(
    `
    const [fixed, done] = arguments;
    (async () => {
      document.documentElement.dataset.theme = "light";
      if (!document.getElementById("shot-style")) {
        const style = document.createElement("style");
        style.id = "shot-style";
        style.textContent = "* { scrollbar-width: none; } ::-webkit-scrollbar { display: none; }";
        document.head.appendChild(style);
      }
      for (const [sel, pattern, text] of fixed) {
        for (const el of document.querySelectorAll(sel)) el.textContent = el.textContent.replace(new RegExp(pattern, "g"), text);
      }
      for (const el of document.querySelectorAll(".toast, .ov-tip")) el.remove();
      document.activeElement && document.activeElement.blur();
      await document.fonts.ready;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      done();
    })();`,
    fixed,
  );
  await sleep(150);
  return PNG.sync.read(await s.screenshot());
}

// Opens a tool window with the main window's `button` and makes it
// current once its page shows `ready`; its handle, or null.
async function openTool(s, main, button, fragment, ready, name) {
  await s.switchToWindow(main);
  await s.click(await s.findElement(button));
  const h = await windowAt(s, fragment);
  if (!h) {
    fail(`${button} opened no window at ${fragment}`);
    return null;
  }
  await s.switchToWindow(h);
  if (!(await shown(s, ready))) {
    await keepShot(s, out, "toolwindows", name);
    fail(`the ${name} window shows no ${ready}`);
    return null;
  }
  return h;
}

async function firstText(s) {
  await s.setWindowRect({ width: WIDTH, height: HEIGHT });
  if (!(await shown(s, ".start .tab-single"))) return fail("the program starts without the start view");
  await s.click(await s.findElement('.start [data-tab="single"]'));
  await s.sendKeys(await s.findElement(".tab-single .dir"), folder);
  await s.click(await s.findElement(".tab-single .create"));
  if (!(await shown(s, ".first-realm .fr-do"))) return fail("the new folder shows no first-realm card");
  await withApi(s, dist);
  await s.sendKeys(await s.findElement(".first-realm .fr-short"), "Lake");
  await s.click(await s.findElement(".first-realm .fr-do"));
  if (!(await shown(s, ".view-workspace .panes"))) return fail("the first realm shows no panes");
  await s.click(await s.findElement(".addressbar .new-anchor"));
  if (!(await shown(s, ".pane-NL .cm-content"))) return fail("a new anchor shows no NL editor");
  const editor = await s.findElement(".pane-NL .cm-content");
  await s.sendKeys(editor, TEXT.replaceAll("\n", ENTER));
  await s.sendKeys(editor, CTRL + "s");
  if (!(await until(s, `return document.querySelector(".pane-NL .pane-state")?.classList.contains("st-saved") || null;`))) {
    await keepShot(s, out, "toolwindows", "saved");
    return fail("NL was not saved");
  }
  phase("the text saved");
  return true;
}

// The search window finds the word; its hit opened marks it in NL.
async function search(s, main) {
  // The pane shows no mark before the hit is opened.
  if (await s.execute(`return document.querySelectorAll(".pane-NL .cm-search-hit").length`)) fail("NL shows search marks before any search");
  const w = await openTool(s, main, ".addr-tools .search-open", "#search", ".window-search .sw-q", "search");
  if (!w) return false;
  await s.sendKeys(await s.findElement(".window-search .sw-q"), WORD.toLowerCase());
  const hits = await until(s, `
    const rows = [...document.querySelectorAll(".window-search .sw-list .sw-hit")];
    return rows.length > 0 ? rows.map((r) => r.querySelector(".sw-snip mark")?.textContent ?? null) : null;`);
  if (JSON.stringify(hits) !== JSON.stringify([WORD])) {
    await keepShot(s, out, "toolwindows", "search");
    return fail("the search lists hits marking " + JSON.stringify(hits));
  }
  const target = await s.execute(`return document.querySelector(".window-search .sw-target")?.value ?? null`);
  // "auto": the workspace window focused last, which is the main window.
  if (target !== "auto") fail("the hits open in " + JSON.stringify(target));
  compare("toolwindows-search", await shoot(s, [[".window-search .sw-count", "[\\d.,]+ (ms|s)\\b", "9 ms"]]));
  phase("found");

  // Enter opens the selected (first) hit in the main window.
  await s.sendKeys(await s.findElement(".window-search .sw-q"), ENTER);
  await s.switchToWindow(main);
  const marked = await until(s, `
    const m = [...document.querySelectorAll(".view-workspace .pane-NL .cm-search-hit")];
    return m.length > 0 ? m.map((e) => e.textContent) : null;`);
  if (JSON.stringify(marked) !== JSON.stringify([WORD])) {
    await keepShot(s, out, "toolwindows", "marks");
    fail("after the hit was opened NL marks " + JSON.stringify(marked));
  }
  if (await s.execute(`return document.querySelectorAll(".view-workspace .pane-NR .cm-search-hit").length`)) fail("NR marks the word too");
  phase("marked in NL");
  return true;
}

// xdotool with `argv`; resolves when it ends.
function xdotool(argv) {
  return new Promise((resolve) => {
    execFile("xdotool", argv, (err, _out, errText) => {
      if (err) process.stderr.write(`toolwindows: xdotool ${argv.join(" ")} failed: ${errText || err.message}\n`);
      resolve(!err);
    });
  });
}

// Steps between two points, end included.
function path(from, to, n = 9) {
  const pts = [];
  for (let i = 1; i <= n; ++i) pts.push([Math.round(from[0] + ((to[0] - from[0]) * i) / n), Math.round(from[1] + ((to[1] - from[1]) * i) / n)]);
  return pts;
}

// Two files dragged from another program onto the attachments window.
async function attachments(s, main) {
  const w = await openTool(s, main, ".addr-tools .attach-open", "#anhaenge", ".attach-window .aw-list", "attachments");
  if (!w) return false;
  if (!(await until(s, `return document.querySelector(".attach-window .aw-list .aw-empty") && document.querySelector(".attach-window .aw-pos")?.textContent || null;`))) {
    await keepShot(s, out, "toolwindows", "attach-empty");
    return fail("the attachments window did not list the anchor's (no) attachments");
  }
  for (const [i, f] of FILES.entries()) {
    mkdirSync(join(work, "drop"), { recursive: true });
    writeFileSync(f, `file ${i + 1}\n`.repeat(i + 1));
  }
  // The drag source stands at the screen's right edge, its spot to drag
  // from at (100, 60) inside it; the drop goes to the window's middle.
  const source = spawn(dragSource, FILES, { stdio: ["ignore", "inherit", "inherit"] });
  helpers.push(source);
  const rect = await s.windowRect();
  const to = [Math.round(rect.x + rect.width / 2), Math.round(rect.y + rect.height / 2)];
  const from = [1460, 100];
  const found = await xdotool(["search", "--sync", "--onlyvisible", "--name", "^orvalin drag source$"]);
  if (!found) return fail("the drag source did not show");
  await sleep(300);
  const moves = path(from, to).flatMap(([x, y]) => ["mousemove", String(x), String(y), "sleep", "0.15"]);
  await xdotool(["search", "--sync", "--onlyvisible", "--name", "^orvalin drag source$", "mousemove", "--window", "%1", "100", "60",
    "sleep", "0.3", "mousedown", "1", "sleep", "0.2", ...moves, "sleep", "0.4", "mouseup", "1"]);
  const names = await until(s, `
    const rows = [...document.querySelectorAll(".attach-window .aw-list .aw-item:not(.pending) .aw-name")];
    return rows.length >= 2 ? rows.map((r) => r.textContent).sort() : null;`, 30000);
  if (JSON.stringify(names) !== JSON.stringify(["lake map.txt", "sample list.md"])) {
    await keepShot(s, out, "toolwindows", "attach-drop");
    return fail("after the drop the attachments window lists " + JSON.stringify(names));
  }
  // The store holds them at the anchor's u-line.
  await s.switchToWindow(main);
  const stored = await s.executeAsync(`
    const done = arguments[0];
    md.api.attachList(1, 1).then((r) => done((r.items ?? []).map((i) => [i.name, i.size]).sort()), (e) => done({ failed: String(e) }));`);
  await s.switchToWindow(w);
  if (JSON.stringify(stored) !== JSON.stringify([["lake map.txt", 7], ["sample list.md", 14]])) fail("the store lists " + JSON.stringify(stored));
  phase("two files dropped and listed");
  compare("toolwindows-attachments", await shoot(s, [[".attach-window .aw-meta", " · .* · ", " · 2024-05-01 12:00 · tester · "]]));
  return true;
}

async function changes(s, main) {
  const w = await openTool(s, main, ".addr-tools .diff-open", "#diff", ".diff-window", "changes");
  if (!w) return false;
  const rows = await until(s, `return document.querySelectorAll(".diff-window .df-row, .diff-window .df-item").length || null;`);
  if (!rows) {
    await keepShot(s, out, "toolwindows", "changes");
    fail("the changes window lists no change");
  }
  compare("toolwindows-changes", await shoot(s, [[".diff-window .df-time", ".+", "12:00 PM"]]));
  phase("changes");
  return true;
}

async function comparison(s, main) {
  const w = await openTool(s, main, ".addr-tools .cmp-open", "#vergleich/1/1", ".cmp-page .cmp-sides", "comparison");
  if (!w) return false;
  compare("toolwindows-comparison", await shoot(s));
  phase("comparison");
  return true;
}

async function snapshot(s, main) {
  await s.switchToWindow(main);
  await s.click(await s.findElement(".addr-tools .snap-toggle"));
  if (!(await shown(s, ".snap-detach"))) return fail("the snapshot bar shows no detach button");
  // NL's text as the draft's entry, then the window the bar gives way to.
  await s.click(await s.findElement(".pane-NL .to-snap"));
  if (!(await until(s, `return /^1\\b/.test(document.querySelector(".snap-count")?.textContent ?? "") || null;`))) {
    await keepShot(s, out, "toolwindows", "snap-bar");
    fail("NL's snapshot button added no entry: " + JSON.stringify(await s.execute(`return document.querySelector(".snap-count")?.textContent ?? null`)));
  }
  const w = await openTool(s, main, ".snap-detach", "#snapshot", ".snapshot-window .snap-head", "snapshot");
  if (!w) return false;
  const entries = await until(s, `return /^1\\b/.test(document.querySelector(".snapshot-window .snap-count")?.textContent ?? "") || null;`);
  if (!entries) fail("the snapshot window does not count the bar's entry");
  compare("toolwindows-snapshot", await shoot(s));
  phase("snapshot");
  return true;
}

await runSessionChecks(
  "toolwindows",
  program,
  [],
  async (s, failWith) => {
    fail = failWith;
    try {
      if (!(await firstText(s))) return;
      const main = await s.windowHandle();
      await search(s, main);
      await attachments(s, main);
      await changes(s, main);
      await comparison(s, main);
      await snapshot(s, main);
    } finally {
      for (const h of helpers) if (h.exitCode === null) h.kill("SIGTERM");
      rmSync(work, { recursive: true, force: true });
    }
  },
  240,
);
