// The export view on the built bundle against the real back end (the
// command bridge): a fresh export job and its plan, the selection of
// realms and u-lines, the split and lane rules, the preview's delay and its
// latest reply, settings the core refuses, profiles and templates, runs on
// this computer with Debian's pandoc, on a hosted server (with a template
// no administrator saved last) and in both places of a client session,
// printing, the package file, the modes' restrictions, and a run that ends
// while another view is shown. Each test opens its own main window, so the
// draft and the probe result of one never reach the next.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { isDeepStrictEqual } from "node:util";
import { after, afterEach, before, test } from "node:test";
import { CommandError, Harness, assetPath, recordToasts, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const tmp = mkdtempSync(join(tmpdir(), "orv-export-"));
const PANDOC = "/usr/bin/pandoc";
const V = ".view-export ";
const DEFAULTS = {
  all_realms: true,
  realms: [],
  ubahns: {},
  lanes: "NL",
  order: "ubahn_nl_nr",
  all_versions: false,
  headings: "anchor",
  anchor_names: true,
  split: "ubahn",
  split_lane: false,
  max_bytes: 0,
  pattern: "Export_R{realm}_U{u}_{date}.md",
  overwrite: false,
  pandoc: null,
  content: "text",
  index_format: "md",
  index_title: true,
  index_chars: false,
  index_hash: false,
  anchor_from: 0,
  anchor_to: 0,
};

// Commands the test answers or holds itself: cmd → async (args) => value |
// Harness.PASS.
const fakes = new Map();
const handler = (cmd, args) => (fakes.has(cmd) ? fakes.get(cmd)(args) : Harness.PASS);

// Holds `cmd` until the returned function is called, then passes it on.
function hold(cmd) {
  let release;
  const gate = new Promise((r) => (release = r));
  fakes.set(cmd, async () => {
    await gate;
    return Harness.PASS;
  });
  return () => {
    fakes.delete(cmd);
    release();
  };
}

let h;
let eula;
let page = null;
// The extra bridges of the running test; afterEach ends them.
let bridges = [];
before(async () => {
  h = await Harness.start({ dist, bridge: true, handler });
  await recordToasts(h.context, { objects: true });
  eula = await h.backend.call("eula_text");
});
after(async () => {
  if (h) await h.close();
  rmSync(tmp, { recursive: true, force: true });
});
afterEach(async () => {
  fakes.clear();
  if (page) await page.evaluate(() => app.currentSession() !== null && app.closeSession()).catch(() => {});
  await h.backend.call("session_close").catch(() => {});
  await Promise.all(bridges.map((b) => b.close()));
  bridges = [];
  h.calls.length = 0;
  h.dialogs.length = 0;
  h.dialogsShown.length = 0;
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const call = (cmd, args = {}) => h.backend.call(cmd, args);
const calls = (cmd) => h.calls.filter((c) => c.cmd === cmd);
let folders = 0;
const folder = (name) => join(tmp, `${name}-${++folders}`);

// A fresh main window over the given settings file.
async function openMain(extra = {}) {
  if (page) {
    await page.close();
    page = null;
  }
  h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 }, ...extra };
  page = await h.open("main");
  await page.waitForSelector(".app .start");
  await page.evaluate(async (src) => {
    window.app = await import(src);
  }, assetPath(dist, /^app-\w+\.js$/));
  await until(() => h.settings.menuLabels != null, "the menu's labels");
  return page;
}

// Enters the session the bridge holds and shows the export view.
async function enter(info) {
  await page.evaluate((s) => app.setSession(s), info);
  await page.waitForSelector(".view-workspace:not([hidden])");
  await show();
}

async function show() {
  await page.evaluate(() => app.showView("export"));
  await page.waitForSelector(".view-export:not([hidden]) .export-page");
}

// A single store that `build` fills.
async function single(build = async () => {}) {
  const info = await call("local_open", { dir: folder("store"), create: true });
  await build();
  return info;
}

// Runs `act` and waits until the view has drawn its page anew.
async function redrawn(act) {
  await page.$eval(`${V}.export-page`, (p) => (p.dataset.old = "1"));
  await act();
  await page.waitForSelector(`${V}.export-page:not([data-old])`);
}

const plan = () => page.$eval(`${V}.ex-plan`, (p) => ({ cls: p.className, sum: p.querySelector(".ex-plan-sum")?.textContent ?? null, text: p.textContent }));
const planNames = () => page.$$eval(`${V}.ex-names-list li`, (ls) => ls.map((l) => l.textContent));

// Polls `read` until it gives `want`; the last reading is what fails.
async function settled(read, want, what) {
  let got;
  for (let i = 0; i < 300; i++) {
    got = await read();
    if (isDeepStrictEqual(got, want)) return;
    await sleep(20);
  }
  assert.deepEqual(got, want, what);
}

const toasts = () => page.evaluate(() => window.toasts);
async function waitToast(kind, text, ms) {
  try {
    await until(async () => (await toasts()).some((x) => x.kind === kind && x.text === text), `toast ${kind} “${text}”`);
  } catch (e) {
    e.message += "; shown: " + JSON.stringify(await toasts());
    throw e;
  }
  if (ms !== undefined) assert.equal((await toasts()).find((x) => x.kind === kind && x.text === text).ms, ms, text);
}

const draft = () => h.settings.exportDraft;
async function draftHas(patch) {
  await until(() => draft() && Object.entries(patch).every(([k, v]) => isDeepStrictEqual(draft()[k], v)), "the draft " + JSON.stringify(patch));
}

const checked = (sel) => page.$eval(V + sel, (c) => c.checked);
const segOn = (cls) => page.$eval(`${V}.${cls} button.on`, (b) => b.dataset.value);
const value = (sel) => page.inputValue(V + sel);
const texts = (sel) => page.$$eval(V + sel, (es) => es.map((e) => e.textContent));

// Realm 1 "Book" with two anchors in U1 and one in U2 "Notes"; realm 2
// "Other" with one anchor.
async function twoRealms(c = call) {
  await c("realm_create", { realm: 0, name: "Book", long: "" });
  await c("anchor_new", { realm: 1, u: 1, text: "# One\n\nFirst text" });
  await c("anchor_new", { realm: 1, u: 1, text: "# Two\n\nSecond text" });
  await c("ubahn_create", { realm: 1, short: "Notes", long: "" });
  await c("anchor_new", { realm: 1, u: 2, text: "A note" });
  await c("realm_create", { realm: 0, name: "Other", long: "" });
  await c("anchor_new", { realm: 2, u: 1, text: "Other text" });
}

// The files a run reported, as they stand in its report.
const reports = () =>
  page.$$eval(`${V}.ex-result .ex-rep`, (rs) =>
    rs.map((r) => ({
      title: r.querySelector(".ex-rep-title").textContent,
      done: r.querySelector(".ex-rep-done").textContent,
      files: [...r.querySelectorAll("li")].map((l) => l.textContent),
      errors: [...r.querySelectorAll(".err")].map((l) => l.textContent),
      notes: [...r.querySelectorAll(".ex-note")].map((l) => l.textContent),
    })),
  );

async function setExportDir(dir) {
  await page.fill(`${V}.ex-dir`, `  ${dir} `);
  await page.press(`${V}.ex-dir`, "Tab");
  await until(() => h.settings.exportDir === dir, "the export folder");
}

async function runAndWait() {
  await page.click(`${V}.ex-go`);
  await page.waitForSelector(`${V}.ex-go:not([disabled])`);
  await until(async () => !(await page.$(`${V}.ex-running`)), "the run's end");
}

test("a fresh export job: the defaults, their plan, conversion without a probe, content index", async () => {
  await openMain();
  const info = await single(twoRealms);
  await enter(info);

  assert.equal(await checked(".ex-all"), true);
  assert.equal(await page.isHidden(`${V}.ex-realms`), true);
  assert.equal(await page.textContent(`${V}.ex-u-hint`), "All realms are selected: every u-line with content is exported.");
  assert.equal(await page.textContent(`${V}.ex-all >> xpath=..`), "All realms");
  assert.equal(await segOn("ex-lanes"), "NL");
  assert.deepEqual(await texts(".ex-lanes button"), ["NL", "NR", "Both"]);
  assert.equal(await page.$(`${V}.ex-order`), null);
  assert.equal(await segOn("ex-versions"), "false");
  assert.deepEqual([await value(".ex-from"), await value(".ex-to")], ["", ""]);
  assert.equal(await value(".ex-content"), "text");
  assert.equal(await value(".ex-headings"), "anchor");
  assert.equal(await page.$eval(`${V}.ex-headings`, (s) => s.selectedOptions[0].textContent), "Anchor and version");
  assert.equal(await checked(".ex-names"), true);
  assert.equal(await value(".ex-split"), "ubahn");
  assert.equal(await page.$eval(`${V}.ex-split`, (s) => s.selectedOptions[0].textContent), "One file per u-line");
  assert.equal(await page.$(`${V}.ex-split-lane`), null);
  assert.equal(await value(".ex-max"), "0");
  assert.equal(await value(".ex-pattern"), "Export_R{realm}_U{u}_{date}.md");
  assert.deepEqual(await page.$eval(`${V}.ex-pattern`, (i) => [i.spellcheck, i.classList.contains("mono")]), [false, true]);
  assert.deepEqual(await texts(".ex-ph"), ["{realm}", "{realmname}", "{u}", "{uline}", "{anchor}", "{version}", "{side}", "{date}", "{time}", "{part}"]);
  assert.equal(await page.getAttribute(`${V}.ex-ph[data-ph="teil"]`, "title"), "Part number when split by size");
  assert.equal(await checked(".ex-pandoc"), false);
  assert.match(await page.textContent(`${V}.ex-pandoc-card`), /Only Markdown files \(\.md\) are created\./);
  assert.equal(await page.textContent(`${V}.ex-templates summary`), "Templates (0)");
  assert.equal(await page.getAttribute(`${V}.ex-templates`, "open"), null);
  assert.equal(await value(".ex-prof"), "");
  assert.equal(await page.textContent(`${V}.ex-prof-save`), "Save as profile");
  assert.equal(await page.$(`${V}.ex-prof-new`), null);
  assert.equal(await page.textContent(`${V}.ex-here >> xpath=..`), "On this computer");
  assert.equal(await checked(".ex-here"), true);
  assert.equal(await page.$(`${V}.ex-server`), null);
  assert.equal(await page.isDisabled(`${V}.ex-print`), false);
  assert.equal(await page.getAttribute(`${V}.ex-dir`, "placeholder"), info.target + "/export");
  assert.deepEqual(await page.$$eval(`${V}.pk-realm option`, (os) => os.map((o) => [o.value, o.textContent])), [
    ["1", "R1 · Book"],
    ["2", "R2 · Other"],
  ]);

  // The plan of exactly the defaults: one file per u-line.
  await until(async () => (await plan()).sum !== null, "the first plan");
  assert.deepEqual(calls("export_plan")[0].args, { spec: DEFAULTS });
  assert.equal((await plan()).sum, "3 files, 4 entries");
  const names = await planNames();
  assert.equal(names.length, 3);
  assert.match(names[0], /^Export_R1_U1_\d{4}-\d{2}-\d{2}\.md · 2$/);
  assert.match(names[2], /^Export_R2_U1_\d{4}-\d{2}-\d{2}\.md · 1$/);
  // Showing the view saves no draft; a change does.
  assert.equal(draft() ?? null, null);

  // Conversion without a probe: Word, and the way to the settings.
  await redrawn(() => page.check(`${V}.ex-pandoc`));
  assert.equal(await value(".ex-format"), "docx");
  assert.deepEqual((await page.$$eval(`${V}.ex-format option`, (os) => os.map((o) => o.value))).slice(0, 11), [
    "docx", "pdf", "odt", "html", "epub", "latex", "typst", "pptx", "rtf", "gfm", "plain",
  ]);
  assert.equal(await page.textContent(`${V}.ex-template-field > span`), "Word/Office template (reference document)");
  assert.equal(await page.$(`${V}.ex-engine`), null);
  assert.deepEqual(
    [await checked(".ex-toc"), await checked(".ex-num"), await checked(".ex-standalone"), await checked(".ex-keep")],
    [false, false, true, true],
  );
  await draftHas({ pandoc: { format: "docx", template: null, pdf_engine: null, toc: false, number_sections: false, standalone: true, keep_md: true } });
  assert.match(await page.textContent(`${V}.ex-pandoc-missing`), /^Pandoc is not set up on this computer\./);
  await redrawn(() => page.selectOption(`${V}.ex-format`, "pdf"));
  assert.equal(await page.textContent(`${V}.ex-template-field > span`), "Pandoc template");
  assert.deepEqual((await page.$$eval(`${V}.ex-engine option`, (os) => os.map((o) => o.textContent))).slice(0, 2), [
    "automatic (Typst, else first available)",
    "typst",
  ]);
  await page.click(`${V}.ex-go-settings`);
  await page.waitForSelector(".view-settings:not([hidden])");
  await show();

  // Headings "none" disable the names; content index hides headings and
  // size, shows its options and turns conversion off.
  await redrawn(() => page.selectOption(`${V}.ex-headings`, "none"));
  assert.equal(await page.isDisabled(`${V}.ex-names`), true);
  await redrawn(() => page.selectOption(`${V}.ex-content`, "index"));
  assert.equal(await page.$(`${V}.ex-headings`), null);
  assert.equal(await page.$(`${V}.ex-max`), null);
  assert.equal(await segOn("ex-ifmt"), "md");
  assert.deepEqual([await checked(".ex-ititle"), await checked(".ex-ichars"), await checked(".ex-ihash")], [true, false, false]);
  assert.equal(await page.getAttribute(`${V}.ex-ihash >> xpath=..`, "title"), "SHA-256 of each text, to check later whether it changed");
  assert.equal(await checked(".ex-pandoc"), false);
  assert.equal(await page.isDisabled(`${V}.ex-pandoc`), true);
  assert.match(await page.textContent(`${V}.ex-pandoc-card`), /Pandoc is not used for the address directory\./);
  assert.match(await page.textContent(`${V}.ex-help`), /^The address directory lists/);
  await draftHas({ content: "index", headings: "none" });
  // The snapshot export's options go to their own setting, not the draft.
  const kept = structuredClone(draft());
  await page.click(`${V}.sx-fmt button[data-value="csv"]`);
  await page.check(`${V}.sx-chars`);
  await page.uncheck(`${V}.sx-title`);
  await until(() => isDeepStrictEqual(h.settings.snapExport, { content: "text", format: "csv", title: false, chars: true, hash: false }), "the snapshot options");
  assert.equal(await segOn("sx-fmt"), "csv");
  assert.deepEqual(draft(), kept);
  // The draft comes back with the next session.
  await enter(info);
  assert.equal(await value(".ex-content"), "index");
});

test("selection: realms, their u-line groups, single u-lines and an emptied group", async () => {
  await openMain();
  const info = await single(twoRealms);
  await enter(info);
  await until(async () => (await plan()).sum !== null, "the first plan");

  await redrawn(() => page.uncheck(`${V}.ex-all`));
  assert.equal(await page.isHidden(`${V}.ex-realms`), false);
  assert.equal(await page.textContent(`${V}.ex-u-hint`), "Choose realms first.");
  assert.deepEqual(await texts(".ex-item"), ["R1 · Book", "R2 · Other"]);
  await page.fill(`${V}.ex-filter`, "OTH");
  assert.deepEqual(await page.$$eval(`${V}.ex-item`, (is) => is.map((i) => i.hidden)), [true, false]);
  await redrawn(() => page.check(`${V}.ex-item input[data-realm="2"]`));
  assert.equal(await value(".ex-filter"), "OTH");
  await page.fill(`${V}.ex-filter`, "");
  await redrawn(() => page.check(`${V}.ex-item input[data-realm="1"]`));
  await draftHas({ all_realms: false, realms: [1, 2], ubahns: {} });
  assert.deepEqual(await texts(".ex-ugroup > .check"), ["R1 · Book – all u-lines with content", "R2 · Other – all u-lines with content"]);
  assert.equal(await page.textContent(`${V}.ex-ugroup[data-realm="1"] b`), "R1 · Book");
  assert.equal(await page.isHidden(`${V}.ex-ugroup[data-realm="1"] .ex-ulist`), true);
  await settled(async () => (await plan()).sum, "3 files, 4 entries", "both realms");

  // Single u-lines: all of them checked at first, then one less.
  await redrawn(() => page.uncheck(`${V}.ex-ugroup[data-realm="1"] .ex-u-all`));
  await draftHas({ ubahns: { 1: [1, 2] } });
  assert.deepEqual(await texts('.ex-ugroup[data-realm="1"] .ex-ulist .check'), ["U1", "U2 · Notes"]);
  assert.deepEqual(await page.$$eval(`${V}.ex-ugroup[data-realm="1"] .ex-u`, (cs) => cs.map((c) => c.checked)), [true, true]);
  assert.equal(await page.$(`${V}.ex-ufilter`), null, "no filter for two u-lines");
  await page.uncheck(`${V}.ex-u[data-u="1"]`);
  await draftHas({ ubahns: { 1: [2] } });
  await settled(async () => (await plan()).sum, "2 files, 2 entries", "U2 of R1 and R2");
  assert.deepEqual(calls("export_plan").at(-1).args.spec.ubahns, { 1: [2] });
  // The last one unchecked leaves an empty list, which means all again.
  await page.uncheck(`${V}.ex-u[data-u="2"]`);
  await draftHas({ ubahns: { 1: [] } });
  await settled(async () => (await plan()).sum, "3 files, 4 entries", "all of R1 again");
  await redrawn(() => page.click(`${V}.ex-lanes button[data-value="NR"]`));
  assert.equal(await checked('.ex-ugroup[data-realm="1"] .ex-u-all'), true);
  assert.equal(await page.isHidden(`${V}.ex-ugroup[data-realm="1"] .ex-ulist`), true);

  // Realm 2 left out again: its group goes.
  await redrawn(() => page.uncheck(`${V}.ex-item input[data-realm="2"]`));
  assert.deepEqual(await page.$$eval(`${V}.ex-ugroup`, (gs) => gs.map((g) => g.dataset.realm)), ["1"]);
  await draftHas({ realms: [1], lanes: "NR" });
});

test("split and lanes: a split brings its pattern, separate lanes add the side, chips insert at the cursor", async () => {
  await openMain();
  const info = await single(twoRealms);
  await enter(info);
  await page.fill(`${V}.ex-pattern`, "Mine.md");
  await draftHas({ pattern: "Mine.md" });
  await redrawn(() => page.selectOption(`${V}.ex-split`, "anchor"));
  assert.equal(await value(".ex-pattern"), "Export_R{realm}_U{u}_A{anchor}_{date}.md");
  await draftHas({ split: "anchor", pattern: "Export_R{realm}_U{u}_A{anchor}_{date}.md" });
  await settled(async () => (await plan()).sum, "4 files, 4 entries", "one file per anchor");

  await redrawn(() => page.click(`${V}.ex-lanes button[data-value="both"]`));
  assert.equal(await value(".ex-order"), "ubahn_nl_nr");
  assert.equal(await page.$eval(`${V}.ex-order`, (s) => s.selectedOptions[0].textContent), "Per u-line: NL first, then NR");
  await page.selectOption(`${V}.ex-order`, "all_nr_nl");
  await draftHas({ lanes: "both", order: "all_nr_nl" });
  await page.fill(`${V}.ex-pattern`, "Book.md");
  await redrawn(() => page.check(`${V}.ex-split-lane`));
  assert.equal(await value(".ex-pattern"), "Book_{side}.md");
  await draftHas({ split_lane: true, pattern: "Book_{side}.md" });
  // The split now also names the side.
  await redrawn(() => page.selectOption(`${V}.ex-split`, "realm"));
  assert.equal(await value(".ex-pattern"), "Export_R{realm}_{side}_{date}.md");
  await redrawn(() => page.uncheck(`${V}.ex-split-lane`));
  await page.fill(`${V}.ex-pattern`, "Book.txt");
  await redrawn(() => page.check(`${V}.ex-split-lane`));
  assert.equal(await value(".ex-pattern"), "Book.txt");

  // A chip replaces the selection and keeps the cursor after it.
  await page.fill(`${V}.ex-pattern`, "R_X_.md");
  await page.$eval(`${V}.ex-pattern`, (i) => i.setSelectionRange(2, 3));
  await page.click(`${V}.ex-ph[data-ph="realm"]`);
  assert.equal(await value(".ex-pattern"), "R_{realm}_.md");
  assert.equal(await page.evaluate(() => [document.activeElement.className, document.activeElement.selectionStart]).then(([c, s]) => c.includes("ex-pattern") && s), 9);
  await page.click(`${V}.ex-ph[data-ph="seite"]`);
  assert.equal(await value(".ex-pattern"), "R_{realm}{side}_.md");
  await draftHas({ pattern: "R_{realm}{side}_.md" });

  // Max MB: whole MiB; the preview tells that large files are split.
  await page.fill(`${V}.ex-max`, "2.6");
  await draftHas({ max_bytes: 3 * 1048576 });
  await settled(async () => (await plan()).sum?.endsWith(" · large files are split into parts"), true, "the parts note");
  await page.fill(`${V}.ex-from`, "-4");
  await page.fill(`${V}.ex-to`, "2.4");
  await draftHas({ anchor_from: 0, anchor_to: 2 });
});

test("the preview waits for a pause, shows only the latest reply, and lists 40 names", async () => {
  await openMain();
  const info = await single(async () => {
    await call("realm_create", { realm: 0, name: "Many", long: "" });
    for (let i = 1; i <= 45; i++) await call("anchor_new", { realm: 1, u: 1, text: `Text ${i}` });
  });
  // The first request is answered late, after a newer one.
  let release;
  const gate = new Promise((r) => (release = r));
  let asked = 0;
  fakes.set("export_plan", async () => {
    if (++asked > 1) return Harness.PASS;
    await gate;
    return { files: [{ name: "OLD.md", entries: 9 }], entries: 9, journal_head: 0 };
  });
  await enter(info);
  await until(() => asked === 1, "the first plan request");
  assert.equal((await plan()).text, "…");
  await redrawn(() => page.selectOption(`${V}.ex-split`, "anchor"));
  await settled(async () => (await plan()).sum, "45 files, 45 entries", "the newer plan");
  release();
  await sleep(300);
  assert.equal((await plan()).sum, "45 files, 45 entries");
  const names = await planNames();
  assert.equal(names.length, 41);
  assert.match(names[0], /^Export_R1_U1_A1_\d{4}-\d{2}-\d{2}\.md · 1$/);
  assert.match(names[39], /^Export_R1_U1_A40_/);
  assert.equal(names[40], "… +5");

  // A burst of typing is one request, with the last text.
  await until(() => calls("export_plan").length === 2, "the second request");
  await page.$eval(`${V}.ex-pattern`, (i) => {
    for (const text of ["a{anchor}", "ab{anchor}", "abc{anchor}", "abcd{anchor}", "P{u}_{anchor}.md"]) {
      i.value = text;
      i.dispatchEvent(new Event("input"));
    }
  });
  await settled(async () => (await planNames())[0], "P1_1.md · 1", "the typed pattern's plan");
  await sleep(400);
  assert.equal(calls("export_plan").length, 3);
  assert.equal(calls("export_plan")[2].args.spec.pattern, "P{u}_{anchor}.md");
});

test("settings the core refuses: the error in the preview, and the run sends nothing", async () => {
  await openMain();
  const info = await single(twoRealms);
  await enter(info);
  await setExportDir(folder("out"));
  const refused = [
    ["Export_{nope}.md", /^Placeholder \{nope\} unknown \(allowed: /],
    ["sub/Export_{realm}_{u}.md", /^The file name pattern must not contain folders/],
    ["Export_{u}_{date}.md", /^For "one file per realm" the pattern needs \{realm\}/],
  ];
  for (const [pattern, text] of refused) {
    await page.fill(`${V}.ex-pattern`, pattern);
    await until(async () => (await plan()).cls === "ex-plan err" && text.test((await plan()).text), pattern);
    const shown = (await plan()).text;
    await page.click(`${V}.ex-go`);
    await until(async () => (await page.$$eval(`${V}.ex-result .err`, (es) => es.map((e) => e.textContent))).includes(shown), "the refusal under Run");
    assert.equal(calls("export_local").length, 0, pattern);
  }
  // From after to: refused as well.
  await page.fill(`${V}.ex-pattern`, "Export_R{realm}_U{u}.md");
  await page.fill(`${V}.ex-from`, "5");
  await page.fill(`${V}.ex-to`, "2");
  await settled(async () => [(await plan()).cls, (await plan()).text], ["ex-plan err", 'Anchor range: "from" 5 is greater than "to" 2'], "from after to");
  // Typed and run at once: the run waits for the plan of what was typed.
  await page.fill(`${V}.ex-from`, "");
  await page.fill(`${V}.ex-to`, "");
  await page.fill(`${V}.ex-pattern`, "Export_{realm}.md");
  await page.click(`${V}.ex-go`);
  await until(async () => (await page.$$eval(`${V}.ex-result .err`, (es) => es.length)) > 0 && !(await page.$(`${V}.ex-running`)), "the refusal");
  assert.equal(calls("export_local").length, 0);
  // Fixed, the run goes.
  await page.fill(`${V}.ex-pattern`, "Export_R{realm}_U{u}.md");
  await runAndWait();
  assert.equal(calls("export_local").length, 1);
  assert.equal((await reports())[0]?.files.length, 3, await page.textContent(`${V}.ex-result`));
});

test("profiles: saving, new versions, as new, choosing, deleting; templates: add, replace, delete", async () => {
  await openMain();
  const info = await single(twoRealms);
  await enter(info);

  await page.click(`${V}.ex-prof-save`);
  await waitToast("error", "Please enter a name for the profile.");
  assert.equal(calls("export_profile_save").length, 0);
  await redrawn(() => page.click(`${V}.ex-lanes button[data-value="NR"]`));
  await page.fill(`${V}.ex-prof-name`, "  Book as Word ");
  await redrawn(() => page.click(`${V}.ex-prof-save`));
  await waitToast("ok", "Profile “Book as Word” saved", 4000);
  const first = calls("export_profile_save")[0].args;
  assert.deepEqual(first, { anchor: null, name: "Book as Word", spec: { ...DEFAULTS, lanes: "NR" } });
  const anchor = Number(await value(".ex-prof"));
  assert.ok(anchor > 0);
  assert.deepEqual(await page.$$eval(`${V}.ex-prof option`, (os) => os.map((o) => o.textContent)), ["— no profile —", "Book as Word (V1)"]);
  assert.equal(await value(".ex-prof-name"), "Book as Word");
  assert.equal(await page.textContent(`${V}.ex-prof-save`), "Save profile (new version)");
  assert.ok(await page.$(`${V}.ex-prof-new`));
  assert.ok(await page.$(`${V}.ex-prof-del.danger`));

  // A new version of the same profile.
  await redrawn(() => page.click(`${V}.ex-versions button[data-value="true"]`));
  await redrawn(() => page.click(`${V}.ex-prof-save`));
  await waitToast("ok", "Profile “Book as Word” saved");
  assert.equal(calls("export_profile_save")[1].args.anchor, anchor);
  assert.deepEqual(await page.$$eval(`${V}.ex-prof option`, (os) => os.map((o) => o.textContent)), ["— no profile —", "Book as Word (V2)"]);
  // As a new profile.
  await page.fill(`${V}.ex-prof-name`, "Copy");
  await redrawn(() => page.click(`${V}.ex-prof-new`));
  assert.equal(calls("export_profile_save")[2].args.anchor, null);
  const second = Number(await value(".ex-prof"));
  assert.notEqual(second, anchor);
  assert.deepEqual(await page.$$eval(`${V}.ex-prof option`, (os) => os.map((o) => o.textContent)).then((x) => x.sort()), [
    "Book as Word (V2)",
    "Copy (V1)",
    "— no profile —",
  ]);

  // "No profile" keeps the export job; choosing one replaces it.
  await redrawn(() => page.selectOption(`${V}.ex-prof`, ""));
  assert.equal(await page.textContent(`${V}.ex-prof-save`), "Save as profile");
  assert.equal(await segOn("ex-lanes"), "NR");
  await redrawn(() => page.click(`${V}.ex-lanes button[data-value="NL"]`));
  await redrawn(() => page.click(`${V}.ex-versions button[data-value="false"]`));
  await redrawn(() => page.selectOption(`${V}.ex-prof`, String(anchor)));
  assert.equal(await segOn("ex-lanes"), "NR");
  assert.equal(await segOn("ex-versions"), "true");
  await draftHas({ lanes: "NR", all_versions: true });
  // An emptied name is refused also for a version.
  await page.fill(`${V}.ex-prof-name`, " ");
  await page.click(`${V}.ex-prof-save`);
  await waitToast("error", "Please enter a name for the profile.");
  assert.equal(calls("export_profile_save").length, 3);
  // A refused save stands for 10 s.
  fakes.set("export_profile_save", () => {
    throw new CommandError({ code: "INVALID", key: "INVALID.x", params: {}, message: "not saved here" });
  });
  await page.fill(`${V}.ex-prof-name`, "Book as Word");
  await page.click(`${V}.ex-prof-save`);
  await waitToast("error", "not saved here", 10000);
  fakes.delete("export_profile_save");

  await redrawn(() => page.click(`${V}.ex-prof-del`));
  assert.deepEqual(calls("export_delete").at(-1).args, { u: 1, anchor });
  assert.equal(await value(".ex-prof"), "");
  assert.deepEqual(await page.$$eval(`${V}.ex-prof option`, (os) => os.map((o) => o.textContent)), ["— no profile —", "Copy (V1)"]);
  assert.deepEqual((await call("export_items", { u: 1 })).items.map((p) => p.name), ["Copy"]);

  // ---- templates ----
  const letter = join(tmp, `brief-${folders}.html`);
  writeFileSync(letter, "<html>$body$</html>\n");
  const letter2 = join(tmp, `brief2-${folders}.html`);
  writeFileSync(letter2, "<html><body>$body$</body></html>\n");
  const ref = join(tmp, `vorlage-${folders}.docx`);
  writeFileSync(ref, "not really a docx");
  await page.click(`${V}.ex-templates summary`);
  await page.fill(`${V}.ex-tpl-name`, " Letter ");
  h.dialogs.push(letter);
  await redrawn(() => page.click(`${V}.ex-tpl-add`));
  await waitToast("ok", "Template “Letter” saved", 4000);
  assert.deepEqual(h.dialogsShown.at(-1).options, {
    multiple: false,
    filters: [{ name: "Templates", extensions: ["docx", "odt", "pptx", "tex", "latex", "html", "typ", "typst", "epub", "css", "*"] }],
  });
  assert.deepEqual(calls("export_template_save")[0].args, { anchor: null, name: "Letter", path: letter });
  const rows = () =>
    page.$$eval(`${V}.ex-table tr`, (rs) => rs.map((r) => [...r.querySelectorAll("td")].slice(0, 3).map((d) => d.textContent)));
  const size = readFileSync(letter).length;
  assert.deepEqual(await rows(), [["Letter", `brief-${folders}.html`, `${size} B · V1`]]);
  assert.equal(await page.getAttribute(`${V}.ex-templates`, "open"), "", "the card stays open");
  assert.equal(await page.textContent(`${V}.ex-templates summary`), "Templates (1)");
  assert.equal(await value(".ex-tpl-name"), "");
  assert.equal(await page.textContent(`${V}.ex-tpl-note`), `Templates are stored centrally and provided as files during export in: ${info.target}/vorlagen`);

  // Without a name: the file's name.
  h.dialogs.push(ref);
  await redrawn(() => page.click(`${V}.ex-tpl-add`));
  await waitToast("ok", `Template “vorlage-${folders}” saved`);
  // Replace keeps the name and makes a new version.
  h.dialogs.push(letter2);
  await redrawn(() => page.click(`${V}.ex-tpl-row:has-text("Letter") .ex-tpl-replace`));
  const letterAnchor = (await call("export_items", { u: 2 })).items.find((x) => x.name === "Letter").anchor;
  assert.deepEqual(calls("export_template_save").at(-1).args, { anchor: letterAnchor, name: "Letter", path: letter2 });
  assert.deepEqual((await rows()).find((r) => r[0] === "Letter"), ["Letter", `brief2-${folders}.html`, `${readFileSync(letter2).length} B · V2`]);
  // A cancelled choice sends nothing.
  const sent = calls("export_template_save").length;
  h.dialogs.push(null);
  await page.click(`${V}.ex-tpl-add`);
  await until(() => h.dialogs.length === 0, "the cancelled chooser");
  await sleep(100);
  assert.equal(calls("export_template_save").length, sent);
  // The templates are offered to the conversion.
  await redrawn(() => page.check(`${V}.ex-pandoc`));
  assert.deepEqual((await page.$$eval(`${V}.ex-template option`, (os) => os.map((o) => o.textContent))).sort(), [
    `Letter (brief2-${folders}.html)`,
    `vorlage-${folders} (vorlage-${folders}.docx)`,
    "— none —",
  ]);
  // Delete, without a question.
  await redrawn(() => page.click(`${V}.ex-tpl-row:has-text("vorlage") .ex-tpl-del`));
  assert.equal(calls("export_delete").at(-1).args.u, 2);
  assert.deepEqual((await rows()).map((r) => r[0]), ["Letter"]);
});

test("a run on this computer with Debian's pandoc: Word and PDF, the report's files, errors and notes", async () => {
  const probe = await call("pandoc_probe", { path: PANDOC });
  const found = new Set(probe.engines.map((e) => e.name));
  assert.ok(found.has("pdflatex") || found.has("lualatex"), JSON.stringify(probe.engines));
  const missing = ["typst", "tectonic", "context", "wkhtmltopdf", "xelatex"].find((e) => !found.has(e));
  assert.ok(missing, "an engine that is not installed");
  const engine = found.has("pdflatex") ? "pdflatex" : "lualatex";

  await openMain();
  const info = await single(async () => {
    await call("realm_create", { realm: 0, name: "Book", long: "" });
    await call("anchor_new", { realm: 1, u: 1, text: "# Chapter\n\nHello export world.\n\n![a picture](missing.png)\n" });
  });
  // The pandoc program is set up in the settings view, which shares its probe.
  await page.evaluate((s) => app.setSession(s), info);
  await page.waitForSelector(".view-workspace:not([hidden])");
  await page.evaluate(() => app.showView("settings"));
  await page.fill(".view-settings .pandoc-path", PANDOC);
  await page.press(".view-settings .pandoc-path", "Tab");
  await until(async () => (await page.getAttribute(".view-settings .pandoc-info", "class")).includes("ok"), "the probe");
  const probes = calls("pandoc_probe").length;
  await show();
  const out = folder("out");
  await setExportDir(out);
  await page.selectOption(`${V}.ex-split`, "one");
  await page.fill(`${V}.ex-pattern`, "book.md");
  await redrawn(() => page.check(`${V}.ex-pandoc`));
  assert.equal(calls("pandoc_probe").length, probes, "the settings' probe is used");
  assert.equal(await value(".ex-format"), "pdf");
  assert.equal(await page.textContent(`${V}.ex-probe`), `${probe.version} · ${probe.path}`);
  const engineTexts = await page.$$eval(`${V}.ex-engine option`, (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(engineTexts.find(([v]) => v === engine), [engine, engine + " ✓"]);
  assert.deepEqual(engineTexts.find(([v]) => v === missing), [missing, missing]);

  // Word.
  await redrawn(() => page.selectOption(`${V}.ex-format`, "docx"));
  await page.check(`${V}.ex-over`);
  await runAndWait();
  assert.deepEqual(calls("export_local")[0].args, {
    spec: { ...DEFAULTS, split: "one", pattern: "book.md", overwrite: true, pandoc: { format: "docx", template: null, pdf_engine: null, toc: false, number_sections: false, standalone: true, keep_md: true } },
    dir: out,
    pandoc: PANDOC,
    templateDir: info.target + "/vorlagen",
  });
  let [rep] = await reports();
  assert.equal(rep.title, "Result");
  assert.match(rep.done, /^1 file · 1 entry · \d+ B · Markdown [\d.,]+ ms · Pandoc [\d.,]+ (ms|s)$/);
  assert.deepEqual(rep.files, [join(out, "book.md"), "→ " + join(out, "book.docx")]);
  assert.deepEqual(rep.errors, []);
  // The back end's notes, e.g. on the picture without an attachment.
  assert.ok(rep.notes.length >= 1, JSON.stringify(rep));
  assert.ok(rep.notes.every((n) => n.startsWith("ⓘ ") && n.length > 2), JSON.stringify(rep.notes));
  assert.ok(existsSync(join(out, "book.docx")));
  const back = spawnSync(PANDOC, ["-t", "plain", join(out, "book.docx")], { encoding: "utf8" });
  assert.equal(back.status, 0, back.stderr);
  assert.match(back.stdout, /Hello export world\./);

  // PDF with an installed engine, then with one that is not.
  await redrawn(() => page.selectOption(`${V}.ex-format`, "pdf"));
  await page.selectOption(`${V}.ex-engine`, engine);
  await draftHas({ pandoc: { format: "pdf", template: null, pdf_engine: engine, toc: false, number_sections: false, standalone: true, keep_md: true } });
  await runAndWait();
  [rep] = await reports();
  assert.deepEqual(rep.files, [join(out, "book.md"), "→ " + join(out, "book.pdf")], JSON.stringify(rep));
  assert.equal(readFileSync(join(out, "book.pdf")).subarray(0, 5).toString(), "%PDF-");

  await page.selectOption(`${V}.ex-engine`, missing);
  await draftHas({ pandoc: { format: "pdf", template: null, pdf_engine: missing, toc: false, number_sections: false, standalone: true, keep_md: true } });
  await runAndWait();
  [rep] = await reports();
  assert.deepEqual(rep.files, [join(out, "book.md")]);
  assert.equal(rep.errors.length, 1);
  assert.ok(rep.errors[0].length > 0);
  assert.equal(await page.$$eval(`${V}.ex-result .ex-rep .err`, (es) => es.every((e) => e.tagName === "DIV")), true);
});

// A hosted server in the page's bridge, with a user who may write but is
// no administrator.
async function hostedServer() {
  const dir = folder("hosted");
  await call("server_init", { dir, admin: "admin", password: "geheim123", names: [], serverName: "Export" });
  const info = await call("server_start", { dir, listen: "127.0.0.1:0" });
  await call("realm_create", { realm: 0, name: "Book", long: "" });
  await call("anchor_new", { realm: 1, u: 1, text: "# Served\n\nOn the server." });
  await call("user_add", { name: "ulla", password: "geheim123", role: "user", kind: "human" });
  await call("grant_set", { name: "ulla", realm: 1, read: true, write: true });
  return { dir, info };
}

test("a hosted server: only the server runs; a template no administrator saved last is refused there", async () => {
  await openMain();
  const { dir, info } = await hostedServer();
  assert.equal(info.mode, "server");
  // ulla saves a template from a client of her own.
  const ulla = await Harness.bridge();
  bridges.push(ulla);
  const { addr } = await call("server_status");
  const base = folder("ulla");
  const { fingerprint } = await ulla.call("client_probe", { server: addr, base });
  const connDir = await ulla.call("client_trust", { server: addr, base, label: "Export", fingerprint });
  await ulla.call("client_connect", { server: addr, user: "ulla", password: "geheim123", dir: connDir });
  const foreign = join(tmp, "fremd.html");
  writeFileSync(foreign, "<html>$body$</html>\n");
  const untrusted = await ulla.call("export_template_save", { anchor: null, name: "Fremd", path: foreign });

  await enter(info);
  // No folder here, no "on this computer", the server box fixed, no print.
  assert.equal(await page.$(`${V}.ex-dir`), null);
  assert.equal(await page.$(`${V}.ex-here`), null);
  assert.equal(await checked(".ex-server"), true);
  assert.equal(await page.isDisabled(`${V}.ex-server`), true);
  assert.equal(await page.isDisabled(`${V}.ex-print`), true);
  assert.equal(await page.textContent(`${V}.ex-tpl-note`), "Templates are stored centrally and provided as files during export in: the server’s template folder");

  await page.fill(`${V}.ex-pattern`, "served_{realm}_{u}.md");
  await runAndWait();
  assert.equal(calls("export_local").length, 0);
  assert.deepEqual(calls("export_server")[0].args.spec.pattern, "served_{realm}_{u}.md");
  const [rep] = await reports();
  assert.equal(rep.title, "Server Export");
  assert.match(rep.done, /^1 file · 1 entry · /);
  assert.equal(rep.files.length, 1);
  assert.ok(rep.files[0].startsWith(dir) && rep.files[0].endsWith("served_1_1.md"), rep.files[0]);
  assert.ok(existsSync(rep.files[0]));

  // Conversion with ulla's template and an engine that reads local files.
  await redrawn(() => page.check(`${V}.ex-pandoc`));
  await redrawn(() => page.selectOption(`${V}.ex-format`, "pdf"));
  await page.selectOption(`${V}.ex-engine`, "weasyprint");
  await page.selectOption(`${V}.ex-template`, String(untrusted));
  await page.check(`${V}.ex-over`);
  await draftHas({ overwrite: true, pandoc: { format: "pdf", template: untrusted, pdf_engine: "weasyprint", toc: false, number_sections: false, standalone: true, keep_md: true } });
  await runAndWait();
  assert.deepEqual(await reports(), []);
  const refusal = await page.$$eval(`${V}.ex-result > .err`, (es) => es.map((e) => e.textContent));
  assert.equal(refusal.length, 1);
  assert.match(refusal[0], new RegExp(`^Template ${untrusted} was last saved by someone who is not an administrator`));

  // A template an administrator saved last passes that check; the server
  // has no pandoc set up, which the report says.
  const boss = await Harness.bridge();
  bridges.push(boss);
  const bossBase = folder("boss");
  const bossPrint = (await boss.call("client_probe", { server: addr, base: bossBase })).fingerprint;
  const bossDir = await boss.call("client_trust", { server: addr, base: bossBase, label: "Export", fingerprint: bossPrint });
  await boss.call("client_connect", { server: addr, user: "admin", password: "geheim123", dir: bossDir });
  const trusted = await boss.call("export_template_save", { anchor: null, name: "Eigen", path: foreign });
  await page.evaluate(() => app.showView("workspace"));
  await show();
  await page.selectOption(`${V}.ex-template`, String(trusted));
  await draftHas({ pandoc: { format: "pdf", template: trusted, pdf_engine: "weasyprint", toc: false, number_sections: false, standalone: true, keep_md: true } });
  await runAndWait();
  const [served] = await reports();
  assert.ok(served, await page.textContent(`${V}.ex-result`));
  assert.equal(served.title, "Server Export");
  assert.deepEqual(served.errors, ["No Pandoc is set up on the server (Settings → Pandoc on the server)"]);
});

test("a client session: both places with the same state; offline only this computer and no profile saving", async () => {
  await openMain();
  const server = await Harness.bridge();
  bridges.push(server);
  const sdir = folder("server");
  await server.call("server_init", { dir: sdir, admin: "admin", password: "geheim123", names: [], serverName: "Remote" });
  await server.call("server_start", { dir: sdir, listen: "127.0.0.1:0" });
  await server.call("server_remote_admin_set", { on: true });
  await twoRealms((c, a) => server.call(c, a));
  const { addr } = await server.call("server_status");
  const base = folder("client");
  const { fingerprint } = await call("client_probe", { server: addr, base });
  const connDir = await call("client_trust", { server: addr, base, label: "Remote", fingerprint });
  const info = await call("client_connect", { server: addr, user: "admin", password: "geheim123", dir: connDir });
  await call("abo_set", { realm: 1, on: true });
  await enter(info);

  // Only the subscribed realm is offered.
  assert.equal(await page.textContent(`${V}.ex-all >> xpath=..`), "All subscribed realms");
  assert.deepEqual(await page.$$eval(`${V}.pk-realm option`, (os) => os.map((o) => o.textContent)), ["R1 · Book"]);
  assert.equal(await page.textContent(`${V}.ex-here >> xpath=..`), "On this computer (client)");
  assert.equal(await checked(".ex-server"), false);
  assert.equal(await page.isDisabled(`${V}.ex-server`), false);
  assert.equal(await page.getAttribute(`${V}.ex-dir`, "placeholder"), info.local_dir + "/export");

  // Neither place: refused.
  await page.uncheck(`${V}.ex-here`);
  await until(() => h.settings.exportHere === false, "exportHere off");
  await page.click(`${V}.ex-go`);
  await waitToast("error", "Please choose at least one place to run.");
  assert.equal(calls("export_server").length + calls("export_local").length, 0);

  await page.check(`${V}.ex-here`);
  await page.check(`${V}.ex-server`);
  await until(() => h.settings.exportHere === true && h.settings.exportServer === true, "both places");
  await redrawn(() => page.uncheck(`${V}.ex-all`));
  await redrawn(() => page.check(`${V}.ex-item input[data-realm="1"]`));
  const out = folder("out");
  await setExportDir(out);
  await runAndWait();
  const reps = await reports();
  assert.deepEqual(reps.map((r) => r.title), ["Server Remote", "This computer"]);
  assert.deepEqual(reps.map((r) => r.files.length), [2, 2]);
  assert.ok(reps[1].files.every((f) => f.startsWith(out)), JSON.stringify(reps[1]));
  assert.ok(reps[0].files.every((f) => f.startsWith(sdir)), JSON.stringify(reps[0]));
  const state = await page.$eval(`${V}.ex-result > div:last-child`, (d) => [d.className, d.textContent]);
  const head = (await call("export_plan", { spec: { ...DEFAULTS, all_realms: false, realms: [1] } })).journal_head;
  assert.deepEqual(state, ["ok", `Server and client exported the same state (journal ${head}).`]);
  assert.ok(calls("export_server")[0].args.spec.realms.includes(1));

  // Offline: no server box, profiles not saved.
  await page.evaluate(() => app.closeSession());
  const offline = await call("client_offline", { server: addr, user: "admin", dir: connDir });
  await enter(offline);
  assert.equal(await page.isDisabled(`${V}.ex-prof-save`), true);
  assert.equal(await page.$(`${V}.ex-server`), null);
  assert.equal(await page.textContent(`${V}.ex-here >> xpath=..`), "On this computer (client)");
});

test("print: the selection's text rendered into the print root for the print call, and taken away after it", async () => {
  await openMain();
  const info = await single(async () => {
    await call("realm_create", { realm: 0, name: "Book", long: "" });
    await call("anchor_new", { realm: 1, u: 1, text: "# Printed\n\nSome **bold** text <b>raw</b>" });
  });
  await enter(info);
  const release = hold("print_window");
  await page.click(`${V}.ex-print`);
  try {
    await until(() => calls("print_window").length === 1, "the print call");
  } catch (e) {
    e.message += "; toasts: " + JSON.stringify(await toasts()) + "; calls: " + JSON.stringify(h.calls.map((c) => c.cmd).slice(-8));
    throw e;
  }
  assert.deepEqual(calls("export_print_text")[0].args, { spec: DEFAULTS });
  const shown = await page.evaluate(() => {
    const root = document.getElementById("print-root");
    return {
      printing: document.body.classList.contains("printing"),
      last: document.body.lastElementChild === root,
      cls: root.className,
      h1: root.querySelector("h1")?.textContent,
      strong: root.querySelector("strong")?.textContent,
      raw: root.querySelector("b") === null,
    };
  });
  // The headings the export gives the anchor, rendered; raw HTML stays text.
  assert.match(shown.h1, /Printed/);
  assert.deepEqual({ ...shown, h1: null }, { printing: true, last: true, cls: "preview", h1: null, strong: "bold", raw: true });
  const released = Date.now();
  release();
  await until(() => page.evaluate(() => !document.body.classList.contains("printing")), "the print's end", 400);
  assert.ok(Date.now() - released >= 1400, `taken away after ${Date.now() - released} ms`);
  assert.equal(await page.evaluate(() => document.getElementById("print-root").childNodes.length), 0);

  // A refused print text: a toast, nothing printed.
  fakes.set("export_print_text", () => {
    throw new CommandError({ code: "INVALID", key: "INVALID.print_too_large", params: {}, message: "too large to print" });
  });
  await page.click(`${V}.ex-print`);
  await waitToast("error", "The selection is too large for printing (over 20 MB) – please export as PDF", 8000);
  assert.equal(calls("print_window").length, 1);
});

test("the package: the file name from the u-line or the realm, the save dialog, the result line", async () => {
  await openMain();
  const info = await single(async () => {
    await call("realm_create", { realm: 0, name: "Über Buch!", long: "" });
    await call("anchor_new", { realm: 1, u: 1, text: "One" });
    await call("realm_create", { realm: 0, name: "Notes", long: "" });
    await call("anchor_new", { realm: 2, u: 1, text: "Two" });
    await call("ubahn_create", { realm: 2, short: "A", long: "" });
    await call("anchor_new", { realm: 2, u: 3, text: "Three, in a u-line without a name" });
    await call("ubahn_create", { realm: 2, short: "Draft", long: "" });
  });
  await enter(info);
  const out = folder("pkgs");
  mkdirSync(out);
  await setExportDir(out);
  assert.equal(await value(".pk-realm"), "1");
  await page.selectOption(`${V}.pk-realm`, "2");
  await settled(
    () => page.$$eval(`${V}.pk-u option`, (os) => os.map((o) => [o.value, o.textContent])),
    [
      ["0", "Whole realm"],
      ["1", "U1"],
      ["2", "U2 – A"],
      ["3", "U3"],
      ["4", "U4 – Draft"],
    ],
    "the u-lines of R2",
  );
  await page.selectOption(`${V}.pk-u`, "4");
  const path = join(out, "chosen.ovlp");
  h.dialogs.push(path);
  await page.click(`${V}.pk-go`);
  await until(async () => (await page.textContent(`${V}.pk-result`)) !== "", "the result line");
  assert.deepEqual(h.dialogsShown.at(-1), {
    label: "main",
    kind: "save",
    options: { defaultPath: join(out, "R2-U4-Draft.ovlp"), filters: [{ name: "Orvalin", extensions: ["ovlp"] }] },
  });
  assert.deepEqual(calls("package_export")[0].args, { realm: 2, u: 4, path });
  const bytes = (await import("node:fs")).statSync(path).size;
  const line = await page.$eval(`${V}.pk-result`, (p) => [p.className, p.textContent]);
  assert.equal(line[0], "pk-result small ok");
  assert.match(line[1], new RegExp(`^Package saved: ${path.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} \\(.+\\)$`));
  await waitToast("ok", line[1], 7000);
  assert.ok(bytes > 0);

  // The whole realm under its sanitised name; a cancelled dialog sends nothing.
  await page.selectOption(`${V}.pk-realm`, "1");
  await settled(() => page.$$eval(`${V}.pk-u option`, (os) => os.length), 2, "the u-lines of R1");
  h.dialogs.push(null);
  await page.click(`${V}.pk-go`);
  await until(() => h.dialogs.length === 0, "the cancelled dialog");
  assert.equal(h.dialogsShown.at(-1).options.defaultPath, join(out, "R1-Über_Buch.ovlp"));
  await sleep(100);
  assert.equal(calls("package_export").length, 1);

  // A failure: the error in the line and a toast.
  h.dialogs.push(join(tmp, "no-such-folder", "x.ovlp"));
  await page.click(`${V}.pk-go`);
  await until(async () => (await page.getAttribute(`${V}.pk-result`, "class")).includes("err"), "the failure line");
  const failure = await page.textContent(`${V}.pk-result`);
  await waitToast("error", failure, 10000);
  // The package choice survives a redraw.
  await redrawn(() => page.click(`${V}.ex-lanes button[data-value="NR"]`));
  assert.equal(await value(".pk-realm"), "1");
  assert.equal(await page.textContent(`${V}.pk-result`), failure);
});

test("a run that ends while another view is shown: a note, and the report when coming back", async () => {
  // A saved pandoc program is probed once when the view is first shown.
  await openMain({ pandocPath: PANDOC });
  const info = await single(twoRealms);
  await enter(info);
  await page.evaluate(() => app.showView("workspace"));
  await show();
  assert.deepEqual(calls("pandoc_probe").map((c) => c.args), [{ path: PANDOC }]);
  await setExportDir(folder("out"));
  const release = hold("export_local");
  await page.click(`${V}.ex-go`);
  await until(() => calls("export_local").length === 1, "the held run");
  assert.equal(await page.textContent(`${V}.ex-result`), "Exporting…");
  assert.deepEqual(await page.$eval(`${V}.ex-go`, (b) => [b.disabled, b.classList.contains("busy")]), [true, true]);
  // A second click while it runs starts nothing.
  await page.$eval(`${V}.ex-go`, (b) => b.click());
  await page.evaluate(() => app.showView("workspace"));
  await page.waitForSelector(".view-workspace:not([hidden])");
  release();
  await waitToast("info", "Export finished – see the report under “Export”.", 6000);
  assert.equal(calls("export_local").length, 1);
  await show();
  const [rep] = await reports();
  assert.equal(rep.title, "Result");
  assert.equal(rep.files.length, 3);
  assert.deepEqual(await page.$eval(`${V}.ex-go`, (b) => [b.disabled, b.classList.contains("busy")]), [false, false]);
  // Ending in view: no note.
  const before = (await toasts()).length;
  await page.check(`${V}.ex-over`);
  await runAndWait();
  await sleep(100);
  assert.equal((await toasts()).filter((x) => x.kind === "info").length, (await toasts()).slice(0, before).filter((x) => x.kind === "info").length);
});
