// The Markdown import and the Word export in the real program under a
// virtual display: a new folder from the start view, its first realm, then
// the Loading Station: a Markdown file chosen through the shell's file
// dialog (answered by the test responder), split at H1 and H2, tested,
// previewed and loaded into the realm's empty u-line after the shell's
// confirmation box; the pieces are then the anchors of the workspace and
// the entries of the outline view, and the store holds each piece's text
// unchanged. Then the export view converts the u-line with Debian's pandoc
// (named in the settings file; the step is skipped without it) to Word in
// the default export folder, and the document read back by pandoc holds
// the imported text. The preview and the export's run card, light and
// dark, are compared with the reference pictures (references.mjs; the
// rules and ORV_UPDATE_REFERENCES=1 as for app_test.mjs).
//
// usage: node importroad_test.mjs PROGRAM OUT
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pictureTools, referenceComparer } from "./references.mjs";
import { keepShot, shown, until, visible, withApi } from "./page_calls.mjs";
import { runSessionChecks } from "./webdriver.mjs";

const WIDTH = 1024;
const HEIGHT = 640;
const FIRST_V = 100000000;
// Debian's pandoc, named in the settings file the test starts with.
const PANDOC = "/usr/bin/pandoc";

const [program, out] = process.argv.slice(2);
if (!program || !out) {
  process.stderr.write("usage: node importroad_test.mjs PROGRAM OUT\n");
  process.exit(2);
}
const dist = process.env.ORV_FRONTEND_DIST;
rmSync(out, { recursive: true, force: true });

const tools = await pictureTools("importroad");
const { PNG } = tools;
let fail;
const compare = referenceComparer({ tag: "importroad", out, tools, fail: () => fail });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const started = Date.now();
const phase = (name) => process.stderr.write(`importroad: ${((Date.now() - started) / 1000).toFixed(1)} s: ${name}\n`);

const work = mkdtempSync(join(tmpdir(), "orvalin-importroad-"));
const folder = join(work, "notes");
const source = join(work, "harbour.md");

// The file's pieces as the rules H1 and H2 cut it: each keeps its heading
// as its first line and the blank line before the next heading.
const PIECES = [
  { level: 1, text: "# Harbour log\n\nWritten at the quay, before the ferry came in.\n\nWind from the west,\nfour knots,\nclouds low.\n\n" },
  { level: 2, text: "## Tides\n\nHigh water at 06:12, low water at 12:30.\n\n" },
  { level: 2, text: "## Cargo\n\n- crates of apples\n- one spare anchor\n\n" },
  { level: 1, text: "# Second day\n\nFog until noon; the pilot boat stayed in.\n" },
];
const FILE_TEXT = PIECES.map((p) => p.text).join("");
// What the preview shows of each closed: the first five lines, "..." when
// there are more (only the first).
const SHOWN = [
  "# Harbour log\n\nWritten at the quay, before the ferry came in.\n\nWind from the west,",
  PIECES[1].text,
  PIECES[2].text,
  PIECES[3].text,
];

// JSON with the keys of every object sorted, to compare values.
function canon(v) {
  if (Array.isArray(v)) return "[" + v.map(canon).join(",") + "]";
  if (v && typeof v === "object") return "{" + Object.keys(v).sort().map((k) => JSON.stringify(k) + ":" + canon(v[k])).join(",") + "}";
  return JSON.stringify(v);
}

// A command of the program, called as the page calls it: its value, or
// {failed: error}.
async function command(s, cmd, args = {}) {
  return s.executeAsync(
    `
    const [cmd, args, done] = arguments;
    window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({ cmd, args })).then(
      (text) => { const r = JSON.parse(text); done(r.ok ? { value: r.value } : { failed: r.error ?? r.text }); },
      (e) => done({ failed: String(e) }));`,
    cmd,
    args,
  );
}

async function valueOf(s, cmd, args) {
  const r = await command(s, cmd, args);
  if (r && "value" in r) return r.value;
  throw new Error(`${cmd} failed: ${JSON.stringify(r && r.failed)}`);
}

// The next dialogs of the shell are answered with `answers`, in order.
async function respond(s, ...answers) {
  await valueOf(s, "shell:dialog_respond", { answers });
}

// A shot of the window in `theme`, with what changes from run to run
// hidden: the temporary paths, the status bar's text, toasts, tooltips,
// the text cursor, the scrollbars and the hover of the last click (the
// pointer rests on the top bar's empty middle).
async function shoot(s, theme) {
  await s.pointerMove(Math.round(WIDTH / 2), 26);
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
        // GTK's overlay scrollbars show, and fade, where the pointer was
        // (the sidebar after a view was chosen) whatever the page's style.
        style.textContent = "* { scrollbar-width: none; } ::-webkit-scrollbar { display: none; } .sidebar, .ls-anchor-list { overflow: hidden !important; }";
        document.head.appendChild(style);
      }
      for (const el of document.querySelectorAll(".mode-target")) el.textContent = "notes";
      for (const el of document.querySelectorAll(".view-ladestation .ls-path, .ls-modal-titles code")) el.textContent = "harbour.md";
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

// Whether a click at the element's centre reaches it, within 15 s: the
// toasts that might cover it are dropped, and the sections of a fresh
// preview take a rendering update before they take clicks.
async function hittable(s, selector) {
  return !!(await until(
    s,
    `
    for (const t of document.querySelectorAll(".toast")) t.remove();
    const el = document.querySelector(arguments[0]);
    if (!el) return null;
    el.scrollIntoView({ block: "nearest" });
    const r = el.getBoundingClientRect();
    return el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)) || null;`,
    15000,
    selector,
  ));
}

async function press(s, selector) {
  if (!(await hittable(s, selector))) throw new Error(selector + " takes no click");
  await s.click(await s.findElement(selector));
}

// A view of the sidebar, once its page is shown.
async function toView(s, id, ready) {
  await s.click(await s.findElement(`.nav-item[data-view="${id}"]`));
  return shown(s, ready);
}

async function firstRealm(s) {
  await s.setWindowRect({ width: WIDTH, height: HEIGHT });
  if (!(await shown(s, ".start .tab-single"))) return fail("the program starts without the start view");
  await s.click(await s.findElement('.start [data-tab="single"]'));
  await s.sendKeys(await s.findElement(".tab-single .dir"), folder);
  await s.click(await s.findElement(".tab-single .create"));
  if (!(await shown(s, ".first-realm .fr-do"))) return fail("the new folder shows no first-realm card");
  await withApi(s, dist);
  await s.sendKeys(await s.findElement(".first-realm .fr-short"), "Harbour");
  await s.click(await s.findElement(".first-realm .fr-do"));
  if (!(await shown(s, ".view-workspace .addressbar"))) return fail("the first realm shows no workspace");
  phase("the folder and its first realm");
  return true;
}

// The Loading Station: the file chosen, tested and previewed.
async function preview(s) {
  if (!(await toView(s, "ladestation", ".view-ladestation .ls-pick"))) return fail("the Loading Station is not shown");
  // The new realm's u-line 1 is empty: it is the target offered first.
  const target = await until(s, `const u = document.querySelector(".view-ladestation .ls-u-sel"); return u && u.value === "1" ? [...u.options].map((o) => [o.value, o.textContent]) : null;`);
  if (!target) {
    await keepShot(s, out, "importroad", "targets");
    return fail("the Loading Station does not offer u-line 1: " + JSON.stringify(await s.execute(`return document.querySelector(".view-ladestation .ls-u-sel")?.value ?? null`)));
  }
  const realm = await s.execute(`return document.querySelector(".view-ladestation .ls-realm")?.value ?? null`);
  if (realm !== "1") fail("the realm select is on " + JSON.stringify(realm) + ", not R1");

  await respond(s, source);
  await s.click(await s.findElement(".view-ladestation .ls-pick"));
  const path = await until(s, `return document.querySelector(".view-ladestation .ls-path")?.textContent === arguments[0] || null;`, 15000, source);
  if (!path) return fail("the chosen file is not shown: " + JSON.stringify(await s.execute(`return document.querySelector(".view-ladestation .ls-path")?.textContent`)));
  const asked = await valueOf(s, "shell:dialog_requests");
  const want = [{ kind: "open", options: { directory: false, multiple: false, filters: [{ name: "Markdown / Orvalin", extensions: ["md", "ovlp"] }] } }];
  if (canon(asked) !== canon(want)) fail("the file dialog was asked for " + JSON.stringify(asked));
  phase("the file chosen");

  for (const n of [1, 2]) await s.click(await s.findElement(`.view-ladestation .ls-hchips .ls-hchip:nth-child(${n})`));
  const checked = await s.execute(`return [...document.querySelectorAll(".view-ladestation .ls-hchip input")].filter((b) => b.checked).map((b) => b.value)`);
  if (JSON.stringify(checked) !== '["1","2"]') return fail("the checked heading levels are " + JSON.stringify(checked));

  await s.click(await s.findElement(".view-ladestation .ls-test"));
  if (!(await shown(s, ".ls-overlay .ls-modal .ls-anchor"))) {
    await keepShot(s, out, "importroad", "preview");
    return fail("the test opened no preview: " + JSON.stringify(await s.execute(`return document.querySelector(".view-ladestation .ls-result")?.textContent ?? null`)));
  }
  const seen = await s.execute(`
    const m = document.querySelector(".ls-overlay .ls-modal");
    return {
      title: m.querySelector("h2")?.textContent,
      dialog: m.getAttribute("role") + " " + m.getAttribute("aria-modal"),
      anchors: [...m.querySelectorAll(".ls-anchor")].map((a) => ({
        head: a.querySelector(".ls-anchor-head b")?.textContent,
        chip: a.querySelector(".ls-chip")?.textContent,
        payload: a.querySelector(".ls-payload")?.textContent,
        more: !!a.querySelector(".ls-more"),
        toggle: !a.querySelector(".ls-toggle").disabled,
      })),
      focused: document.activeElement?.classList.contains("ls-close") ?? false,
      verdict: document.querySelector(".view-ladestation .ls-verdict")?.className,
    };`);
  if (seen.title !== "Preview: 4 anchors") fail("the preview's title reads " + JSON.stringify(seen.title));
  if (seen.dialog !== "dialog true") fail("the preview is no modal dialog: " + seen.dialog);
  if (!seen.focused) fail("Close has not the focus as the preview opens");
  if (seen.verdict !== "ls-verdict ok") fail("the verdict line is " + JSON.stringify(seen.verdict));
  const wantAnchors = PIECES.map((p, i) => ({ head: `Anchor ${i + 1}`, chip: "H" + p.level, payload: SHOWN[i], more: i === 0, toggle: i === 0 }));
  if (canon(seen.anchors) !== canon(wantAnchors)) fail("the preview shows " + JSON.stringify(seen.anchors) + ", not " + JSON.stringify(wantAnchors));

  // The sections' rendering has settled once they take clicks.
  if (!(await hittable(s, ".ls-overlay .ls-anchor .ls-toggle"))) fail("the preview's first section takes no click");
  await sleep(300);
  compare("importroad-preview-light", await shoot(s, "light"));
  compare("importroad-preview-dark", await shoot(s, "dark"));
  await shoot(s, "light");

  // The first piece opened shows its whole text.
  await press(s, ".ls-overlay .ls-anchor .ls-toggle");
  const opened = await until(s, `const a = document.querySelector(".ls-overlay .ls-anchor"); return a.classList.contains("open") ? a.querySelector(".ls-payload").textContent : null;`);
  if (opened !== PIECES[0].text) fail("the opened first piece shows " + JSON.stringify(opened));
  await press(s, ".ls-overlay .ls-anchor .ls-toggle");
  if (!(await until(s, `return !document.querySelector(".ls-overlay .ls-anchor").classList.contains("open") || null;`))) fail("the first piece did not close again");

  phase("tested and previewed");
  return true;
}

// Load, after the shell's confirmation box; then the anchors in the
// workspace and the outline.
async function load(s) {
  await respond(s, "ok");
  await press(s, ".ls-overlay .ls-apply");
  const done = await until(s, `return !document.querySelector(".ls-overlay") && document.querySelector(".view-ladestation .ls-result .ls-verdict.ok")?.textContent || null;`, 30000);
  if (done !== "4 anchors loaded") {
    await keepShot(s, out, "importroad", "load");
    return fail("after Load the result reads " + JSON.stringify(done));
  }
  const asked = await valueOf(s, "shell:dialog_requests");
  if (asked.length !== 1 || asked[0].kind !== "message" || asked[0].options.text !== "Load 4 anchors into R1 Harbour · U1?") {
    fail("Load asked " + JSON.stringify(asked));
  }
  // The store holds every piece unchanged, anchor 1 at v = 10^8.
  const rows = await s.executeAsync(`
    const done = arguments[0];
    md.api.anchors(1, 1).then((r) => done(r), (e) => done({ failed: JSON.stringify(e) }));`);
  const texts = [];
  for (const row of Array.isArray(rows) ? rows : []) {
    texts.push(await s.executeAsync(`
      const [addr, done] = arguments;
      md.api.cellLoad(addr).then((r) => done(r.text), (e) => done({ failed: JSON.stringify(e) }));`, { realm: 1, u: 1, v: row.v, lane: "NL" }));
  }
  if (canon(texts) !== canon(PIECES.map((p) => p.text))) fail("the loaded cells hold " + JSON.stringify(texts) + "; the anchors: " + JSON.stringify(rows));
  if (rows[0]?.v !== FIRST_V) fail("anchor 1 is at v " + JSON.stringify(rows[0]?.v));
  phase("loaded");

  // The workspace at anchor 1, its anchor list the four pieces.
  await press(s, ".view-ladestation .ls-goto");
  const listed = await until(s, `
    const ws = document.querySelector(".view-workspace");
    const sel = ws && ws.getClientRects().length > 0 ? ws.querySelector(".addressbar .a-sel") : null;
    return sel && sel.value === "1" && sel.options.length >= 4 ? [...sel.options].map((o) => o.textContent) : null;`);
  const wantListed = PIECES.map((p, i) => `Anchor ${i + 1} – ${p.text.split("\n")[0]}`);
  if (JSON.stringify(listed) !== JSON.stringify(wantListed)) {
    await keepShot(s, out, "importroad", "workspace");
    fail("the workspace lists " + JSON.stringify(listed) + ", not " + JSON.stringify(wantListed));
  }
  const lines = PIECES[0].text.split("\n").join("");
  const nl = await until(s, `return document.querySelector(".view-workspace .pane-NL .cm-content")?.textContent === arguments[0] || null;`, 15000, lines);
  if (!nl) fail("NL does not show the first piece but " + JSON.stringify(await s.execute(`return document.querySelector(".view-workspace .pane-NL .cm-content")?.textContent ?? null`)));
  phase("in the workspace");

  // The outline: the pieces at the levels of their headings.
  if (!(await toView(s, "outline", ".view-outline .ol-list"))) return fail("the outline view is not shown");
  const entries = await until(s, `
    const rows = [...document.querySelectorAll(".view-outline .ol-row")];
    return rows.length === 4 ? rows.map((r) => [r.querySelector(".ol-k")?.textContent, r.querySelector(".ol-title")?.textContent, r.querySelector(".ol-level")?.textContent]) : null;`);
  const wantEntries = PIECES.map((p, i) => [`A${i + 1}`, p.text.split("\n")[0], `L${p.level}`]);
  if (JSON.stringify(entries) !== JSON.stringify(wantEntries)) {
    await keepShot(s, out, "importroad", "outline");
    fail("the outline shows " + JSON.stringify(entries) + ", not " + JSON.stringify(wantEntries));
  }
  const where = await s.execute(`return [document.querySelector(".view-outline .ol-realm")?.value, document.querySelector(".view-outline .ol-u")?.value]`);
  if (JSON.stringify(where) !== '["1","1"]') fail("the outline shows R" + where[0] + " U" + where[1]);
  phase("in the outline");
  return true;
}

// The u-line exported from the export view as Word through pandoc, into
// the default export folder beside the store; the document read back by
// pandoc holds the imported text.
async function exportWord(s) {
  if (!(await toView(s, "export", ".view-export .ex-go"))) return fail("the export view is not shown");
  const plan = await until(s, `
    const p = document.querySelector(".view-export .ex-plan");
    const sum = p && p.querySelector(".ex-plan-sum");
    return sum ? [sum.textContent, ...[...p.querySelectorAll(".ex-names-list li")].map((l) => l.textContent)] : null;`);
  if (!plan || plan.length !== 2 || plan[0] !== "1 file, 4 entries" || !/^Export_R1_U1_\d{4}-\d{2}-\d{2}\.md · 4$/.test(plan[1])) {
    await keepShot(s, out, "importroad", "export-plan");
    fail("the export's plan reads " + JSON.stringify(plan));
  }
  await press(s, ".view-export .ex-pandoc");
  if (!(await shown(s, ".view-export .ex-format"))) return fail("switching conversion on shows no format");
  await s.execute(`
    const f = document.querySelector(".view-export .ex-format");
    if (f.value !== "docx") { f.value = "docx"; f.dispatchEvent(new Event("change", { bubbles: true })); }`);
  if ((await until(s, `return document.querySelector(".view-export .ex-format")?.value === "docx" || null;`)) !== true) return fail("the format is not docx");
  phase("the export set up");

  await press(s, ".view-export .ex-go");
  const report = await until(
    s,
    `
    const go = document.querySelector(".view-export .ex-go");
    const rep = document.querySelector(".view-export .ex-result .ex-rep");
    const err = document.querySelector(".view-export .ex-result .err");
    if (!go || go.disabled || (!rep && !err)) return null;
    return {
      done: rep?.querySelector(".ex-rep-done")?.textContent ?? null,
      files: [...(rep?.querySelectorAll(".ex-rep-files li:not(.ex-converted)") ?? [])].map((l) => l.textContent),
      converted: [...(rep?.querySelectorAll(".ex-converted") ?? [])].map((l) => l.textContent),
      errors: [...document.querySelectorAll(".view-export .ex-result .err")].map((e) => e.textContent),
    };`,
    120000,
  );
  if (!report) {
    await keepShot(s, out, "importroad", "export");
    return fail("the export ended with no report");
  }
  const dir = join(folder, "export");
  const md = report.files.length === 1 ? report.files[0] : "";
  const docx = report.converted.length === 1 ? report.converted[0].replace(/^→ /, "") : "";
  if (report.errors.length > 0 || !md.startsWith(dir + "/Export_R1_U1_") || !md.endsWith(".md") || docx !== md.replace(/\.md$/, ".docx")) {
    return fail("the export's report is " + JSON.stringify(report));
  }
  if (!/^1 file · 4 entries · /.test(report.done) || !report.done.includes(" · Pandoc ")) fail("the report's sum reads " + JSON.stringify(report.done));
  phase("exported");

  // The run card with its report; the temporary folder, the date and the
  // times, which change from run to run, are set to fixed texts.
  await s.execute(`
    const result = document.querySelector(".view-export .ex-result");
    for (const li of result.querySelectorAll(".ex-rep-files li")) {
      li.textContent = li.textContent.replace(arguments[0], "notes/export").replace(/\\d{4}-\\d{2}-\\d{2}/, "2024-05-01");
    }
    const done = result.querySelector(".ex-rep-done");
    done.textContent = done.textContent.replace(/[\\d.,]+ (ms|s)\\b/g, "9 ms");
    result.scrollIntoView({ block: "end" });`, dir);
  await sleep(300);
  compare("importroad-export-light", await shoot(s, "light"));
  compare("importroad-export-dark", await shoot(s, "dark"));
  await shoot(s, "light");

  const written = readdirSync(dir);
  if (![md, docx].every((f) => written.includes(f.slice(dir.length + 1)))) fail("the export folder holds " + JSON.stringify(written));
  const back = spawnSync(PANDOC, ["-t", "plain", docx], { encoding: "utf8" });
  if (back.status !== 0) return fail("pandoc could not read the Word file back: " + back.stderr);
  const plain = back.stdout.replace(/\s+/g, " ");
  const want = ["Harbour log", "Written at the quay, before the ferry came in.", "Wind from the west, four knots, clouds low.", "Tides", "High water at 06:12, low water at 12:30.", "Cargo", "crates of apples", "one spare anchor", "Second day", "Fog until noon; the pilot boat stayed in."];
  const missing = want.filter((w) => !plain.includes(w));
  if (missing.length > 0) fail("the Word file lacks " + JSON.stringify(missing) + "; it reads " + JSON.stringify(plain));
  phase("read back");
}

await runSessionChecks(
  "importroad",
  program,
  [],
  async (s, failWith) => {
    fail = failWith;
    try {
      writeFileSync(source, FILE_TEXT);
      if ((await firstRealm(s)) && (await preview(s)) && (await load(s))) {
        if (existsSync(PANDOC)) await exportWord(s);
        else process.stderr.write(`importroad: the export skipped: no ${PANDOC}\n`);
      }
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  },
  200,
);
