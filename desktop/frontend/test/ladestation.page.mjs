// The Loading Station on the built bundle in Chromium with the real back end
// (the command bridge over temporary stores): Markdown files chosen through
// the file dialog, the target rules, the test and its result card, the
// preview and the load; packages made by the bridge's own export, described,
// tested and loaded; templates; a client, an offline and a backup session.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { CommandError, Harness, assetPath, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
const START = 100000000;

let h;
let eula;
let root;
// Commands the test answers itself instead of the back end, by name.
const overrides = new Map();

function handler(cmd, args) {
  if (overrides.has(cmd)) return overrides.get(cmd)(args);
  return Harness.PASS;
}

before(async () => {
  h = await Harness.start({ dist, bridge: true, handler });
  eula = await h.backend.call("eula_text");
  root = mkdtempSync(join(tmpdir(), "orv-ls-"));
});
after(async () => {
  if (h) await h.close();
  if (root) rmSync(root, { recursive: true, force: true });
});
afterEach(async () => {
  h.calls.length = 0;
  h.dialogs.length = 0;
  overrides.clear();
  try {
    await h.backend.call("session_close");
  } catch {
    // no session open
  }
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const calls = (cmd) => h.calls.filter((c) => c.cmd === cmd);
const call = (cmd, args = {}) => h.backend.call(cmd, args);
let serial = 0;
const fresh = (name) => join(root, `${++serial}-${name}`);

function file(name, text) {
  const dir = fresh("files");
  mkdirSync(dir);
  const p = join(dir, name);
  writeFileSync(p, text);
  return p;
}

// One main window for the whole file: each test hands it its session, which
// mounts the views afresh.
let main = null;

async function openMain(info) {
  if (main === null) {
    h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 } };
    main = await h.open("main");
    await main.waitForSelector(".app .topbar");
    await main.evaluate(async (src) => {
      window.app = await import(src);
    }, APP());
  }
  const page = main;
  await dropToasts(page);
  await page.evaluate((s) => window.app.setSession(s), info);
  await page.waitForSelector(".view-workspace");
  await page.click('.nav-item[data-view="ladestation"]');
  await page.waitForSelector(".view-ladestation .ls-realm");
  await settled(page);
  return page;
}

// The realm and target lists have come.
async function settled(page) {
  await until(async () => {
    const n = h.calls.length;
    await new Promise((r) => setTimeout(r, 60));
    return n === h.calls.length && (await page.$$(".view-ladestation .busy")).length === 0;
  }, "the view to settle");
}

const q = (s) => ".view-ladestation " + s;
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) => [t.className.replace("toast toast-", ""), t.textContent]));
const waitToast = (page, kind, text) => until(async () => (await toasts(page)).some(([k, t]) => k === kind && t === text), `toast ${kind} “${text}”`);
const dropToasts = (page) => page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));

// The u-line select: [value, text, disabled] per option and the selected value.
async function targets(page) {
  return page.$eval(q(".ls-u-sel"), (s) => ({
    options: [...s.options].map((o) => [o.value, o.textContent, o.disabled]),
    value: s.value,
    number: document.querySelector(".view-ladestation .ls-u").value,
    numberShown: !document.querySelector(".view-ladestation .ls-u-new").hidden,
  }));
}

async function pickFile(page, path) {
  h.dialogs.push(path);
  await page.click(q(".ls-pick"));
  await until(async () => (await page.textContent(q(".ls-path"))) === path || h.dialogs.length === 0, "the file choice");
  await settled(page);
}

async function selectRealm(page, realm) {
  await page.selectOption(q(".ls-realm"), String(realm));
  await settled(page);
}

async function levels(page, checked) {
  for (let n = 1; n <= 6; n++) {
    const box = q(`.ls-hchip input[value="${n}"]`);
    if (checked.includes(n)) await page.check(box);
    else await page.uncheck(box);
  }
}

const store = async () => call("local_open", { dir: fresh("store"), create: true });

const MD = [
  "Intro line",
  "",
  "# One",
  "a",
  "b",
  "c",
  "d",
  "## Two",
  "1",
  "2",
  "3",
  "4",
  "5",
  "6",
  "",
  "@User · 08:35",
  "said",
  "@Users guide",
  "",
].join("\n");

test("a Markdown file: targets, a failing and a passing test, the preview and the load into a new u-line", async () => {
  const info = await store();
  await call("realm_create", { realm: 0, name: "Books", long: "" });
  await call("anchor_new", { realm: 1, u: 1, text: "# Taken" });
  await call("ubahn_create", { realm: 1, short: "Draft", long: "The draft" });
  await call("realm_create", { realm: 0, name: "Empty", long: "" });
  const md = file("book.md", MD);
  const page = await openMain(info);

  // Before a file: the form for Markdown, the test refuses.
  assert.equal(await page.textContent(q(".ls-path")), "No file chosen");
  assert.equal(await page.getAttribute(q(".ls-help-btn"), "aria-expanded"), "false");
  await page.click(q(".ls-help-btn"));
  assert.equal(await page.getAttribute(q(".ls-help-btn"), "aria-expanded"), "true");
  assert.equal(await page.isVisible(q(".ls-help li")), true);
  await page.click(q(".ls-test"));
  await waitToast(page, "error", "Please choose a Markdown file first.");
  assert.equal(calls("ladestation_test").length, 0);

  // Realm 1: U1 holds an anchor, U2 is empty; the first free is chosen,
  // the number field shows the largest u plus one.
  assert.deepEqual(await page.$$eval(q(".ls-realm option"), (os) => os.map((o) => [o.value, o.textContent])), [["1", "R1 · Books"], ["2", "R2 · Empty"]]);
  assert.deepEqual(await targets(page), {
    options: [["1", "U1 (in use)", true], ["2", "U2 – Draft (free)", false], ["new", "New number…", false]],
    value: "2",
    number: "3",
    numberShown: false,
  });
  assert.equal(await page.$eval(q(".ls-u-sel option[value='1']"), (o) => o.title), "In use – the Loading Station only loads into empty U-lines.");
  assert.equal(await page.getAttribute(q(".ls-u-sel"), "title"), "The draft");

  await pickFile(page, md);
  const shown = h.dialogsShown.at(-1);
  assert.equal(shown.kind, "open");
  assert.deepEqual(shown.options, { directory: false, multiple: false, filters: [{ name: "Markdown / Orvalin", extensions: ["md", "ovlp"] }] });
  assert.equal(await page.getAttribute(q(".ls-path"), "title"), md);
  assert.equal(await page.isVisible(q(".ls-rules-card")), true);
  assert.equal(await page.isHidden(q(".ls-rules-off")), true);

  // No rule at all: the test is sent and fails with the analysis' reason.
  await page.click(q(".ls-test"));
  await page.waitForSelector(q(".ls-result:not([hidden]) .ls-verdict.bad"));
  assert.deepEqual(calls("ladestation_test")[0].args, { path: md, rules: { headings: [], custom: [] }, realm: 1, u: 2 });
  assert.equal(await page.textContent(q(".ls-verdict")), "Test failed");
  assert.deepEqual(await page.$$eval(q(".ls-findings li"), (ls) => ls.map((l) => [l.className, l.querySelector("code").textContent])), [["err", "NO_RULES"]]);
  assert.equal(await page.$(q(".ls-open-preview")), null);
  assert.equal(await page.isHidden(".ls-overlay"), true);
  assert.equal(await page.textContent(".status-text"), "Test failed");

  // H1 and H2, a custom rule typed after an empty one: rules are trimmed,
  // empty lines left out. The passing test opens the preview at once.
  await levels(page, [2, 1]);
  await page.click(q(".ls-custom-add"));
  await page.click(q(".ls-custom-add"));
  assert.equal(await page.evaluate(() => document.activeElement.className), "ls-custom-input");
  assert.deepEqual(await page.$$eval(q(".ls-custom-no"), (ns) => ns.map((n) => n.textContent)), ["1", "2"]);
  await page.keyboard.type("  @User ");
  await page.selectOption(q(".ls-u-sel"), "new");
  assert.equal((await targets(page)).numberShown, true);
  await page.fill(q(".ls-u"), "7");
  await page.click(q(".ls-test"));
  await page.waitForSelector(".ls-overlay .ls-modal[role=dialog][aria-modal=true]");
  assert.deepEqual(calls("ladestation_test")[1].args.rules, { headings: [1, 2], custom: ["@User"] });
  assert.equal(calls("ladestation_test")[1].args.u, 7);
  assert.equal(await page.textContent(q(".ls-verdict")), "Test passed: 4 anchors");
  assert.match(await page.textContent(q(".ls-summary")), /^79 B · 18 lines · 4 anchors · largest 33 B · test in [\d.]+ ms · All anchors together reproduce the file byte for byte\.$/);
  assert.equal(await page.textContent(".status-text"), "Test passed: 4 anchors");
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("ls-close")), true);

  const anchors = await page.$$eval(".ls-anchor", (ss) =>
    ss.map((s) => ({
      head: [...s.querySelectorAll(".ls-anchor-head > b, .ls-chip")].map((e) => e.textContent),
      meta: s.querySelector(".ls-anchor-head .dim").textContent,
      body: s.querySelector(".ls-payload").textContent,
      more: s.querySelector(".ls-more")?.textContent ?? null,
      toggle: s.querySelector(".ls-toggle").disabled,
    })),
  );
  assert.equal(await page.textContent(".ls-modal h2"), "Preview: 4 anchors");
  assert.match(await page.textContent(".ls-modal-titles .small"), /book\.md · Target R1 Books · U7, anchor 1 at v = 10⁸$/);
  // The preamble has two lines; "# One" five and a final line break; "## Two" seven.
  assert.deepEqual(anchors.map((a) => a.head), [
    ["Anchor 1", "Text before the first boundary"],
    ["Anchor 2", "H1"],
    ["Anchor 3", "H2"],
    ["Anchor 4", "Rule “@User”"],
  ]);
  assert.equal(anchors[1].meta, "Line 3 · 14 B · v = 200,000,000");
  assert.deepEqual(anchors.map((a) => [a.toggle, a.more]), [[true, null], [true, null], [false, "..."], [true, null]]);
  assert.equal(anchors[2].body, "## Two\n1\n2\n3\n4");

  // The toggle shows everything and back; Escape closes, the button opens again.
  const third = ".ls-anchor:nth-child(3)";
  await page.click(`${third} .ls-toggle`);
  assert.equal(await page.textContent(`${third} .ls-payload`), "## Two\n1\n2\n3\n4\n5\n6\n\n");
  assert.equal(await page.getAttribute(`${third} .ls-toggle`, "title"), "Collapse");
  assert.equal(await page.isHidden(`${third} .ls-more`), true);
  await page.click(`${third} .ls-toggle`);
  assert.equal(await page.textContent(`${third} .ls-payload`), "## Two\n1\n2\n3\n4");
  assert.equal(await page.getAttribute(`${third} .ls-toggle`, "title"), "Show full text");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".ls-overlay", { state: "detached" });
  await page.click(q(".ls-open-preview"));
  await page.click(".ls-overlay", { position: { x: 5, y: 5 } });
  await page.waitForSelector(".ls-overlay", { state: "detached" });
  await page.click(q(".ls-open-preview"));
  assert.equal(await page.textContent(".ls-modal-foot p"), "Load writes all anchors to the database at once – all or nothing.");

  // Cancelling the question sends nothing; accepting it loads.
  h.dialogs.push("cancel");
  await page.click(".ls-apply");
  await until(() => h.dialogs.length === 0, "the question");
  assert.deepEqual(h.dialogsShown.at(-1).options, {
    title: "Orvalin",
    kind: "info",
    buttons: { ok: "Load", cancel: "Cancel" },
    text: "Load 4 anchors into R1 Books · U7?",
  });
  assert.equal(calls("ladestation_apply").length, 0);
  h.dialogs.push("ok");
  await page.click(".ls-apply");
  await waitToast(page, "ok", "4 anchors loaded");
  await page.waitForSelector(".ls-overlay", { state: "detached" });
  const applied = calls("ladestation_apply")[0].args;
  assert.deepEqual({ ...applied, sha256: applied.sha256.length }, { path: md, rules: { headings: [1, 2], custom: ["@User"] }, realm: 1, u: 7, sha256: 64 });
  assert.equal(await page.textContent(q(".ls-verdict.ok")), "4 anchors loaded");
  assert.equal(await page.textContent(".status-text"), "4 anchors loaded");
  assert.match(await page.textContent(q(".ls-result")), /Target R1 Books · U7: anchor 1 at v = 10⁸; the import details are in the meta anchor\./);
  assert.equal((await call("cell_load", { addr: { realm: 1, u: 7, v: 3 * START, lane: "NL" } })).text, "## Two\n1\n2\n3\n4\n5\n6\n\n");

  // The targets come again: U7 is taken now, the number moves on.
  await settled(page);
  const after7 = await targets(page);
  assert.deepEqual(after7.options.find((o) => o[0] === "7"), ["7", "U7 (in use)", true]);
  assert.equal(after7.number, "8");

  await page.click(q(".ls-goto"));
  await page.waitForSelector(".view-workspace:not([hidden])");
  await until(async () => (await page.$eval(".view-workspace .u-sel", (s) => s.value)) === "7", "the workspace at U7");
  await until(async () => (await page.$eval(".view-workspace .a-sel", (s) => s.value)) === "1", "anchor 1 chosen");
});

test("loaded into the empty u-line the workspace stood on: Go to Workspace shows the pieces and their text", async () => {
  const info = await store();
  await call("realm_create", { realm: 0, name: "Fresh", long: "" });
  const md = file("fresh.md", "# One\n\nFirst.\n\n# Two\n\nSecond.\n");
  const page = await openMain(info);
  // The workspace on U1's place for a first anchor, empty.
  await page.click('.nav-item[data-view="workspace"]');
  await page.waitForSelector(".view-workspace .u-sel option[value='1']", { state: "attached" });
  await page.selectOption(".view-workspace .u-sel", "1");
  await until(async () => (await page.$eval(".view-workspace .addr-text", (c) => c.textContent)) === "R1 · u1 · v100,000,000", "the workspace at U1");
  await until(async () => (await page.$$(".view-workspace .pane-NL .st-empty")).length === 1, "NL empty");
  await page.click('.nav-item[data-view="ladestation"]');
  await settled(page);
  await pickFile(page, md);
  await levels(page, [1]);
  await page.click(q(".ls-test"));
  await page.waitForSelector(".ls-overlay .ls-apply");
  h.dialogs.push("ok");
  await page.click(".ls-apply");
  await waitToast(page, "ok", "2 anchors loaded");

  await page.click(q(".ls-goto"));
  const lines = () => page.$$eval(".view-workspace .pane-NL .cm-line", (ls) => ls.map((l) => l.textContent));
  await until(async () => (await lines()).length > 1, "NL showing anchor 1's text");
  assert.deepEqual(await lines(), ["# One", "", "First.", "", ""]);
  assert.deepEqual(await page.$$eval(".view-workspace .a-sel option", (os) => os.map((o) => o.textContent)), ["Anchor 1 – # One", "Anchor 2 – # Two"]);
  assert.equal(await page.$eval(".view-workspace .a-sel", (s) => s.value), "1");
  assert.equal(await page.$$eval(".view-workspace .pane-NL .st-saved", (els) => els.length), 1);
});

test("target rules and refusals: no u-lines, all taken, a missing number, the findings' order, a file changed after the test", async () => {
  const info = await store();
  await call("realm_create", { realm: 0, name: "Books", long: "" });
  await call("anchor_new", { realm: 1, u: 1, text: "# Taken" });
  await call("ubahn_create", { realm: 1, short: "Also", long: "" });
  await call("anchor_new", { realm: 1, u: 2, text: "# Taken too" });
  await call("realm_create", { realm: 0, name: "Bare", long: "" });
  const page = await openMain(info);

  // All taken: "new" with the largest u plus one.
  assert.deepEqual(await targets(page), {
    options: [["1", "U1 (in use)", true], ["2", "U2 – Also (in use)", true], ["new", "New number…", false]],
    value: "new",
    number: "3",
    numberShown: true,
  });
  // A realm without u-lines offers only the new number 1.
  overrides.set("ladestation_targets", (args) => (args.realm === 2 ? [] : Harness.PASS));
  await selectRealm(page, 2);
  assert.deepEqual(await targets(page), { options: [["new", "New number…", false]], value: "new", number: "1", numberShown: true });
  assert.deepEqual(calls("ladestation_targets").at(-1).args, { realm: 2 });
  overrides.clear();
  await selectRealm(page, 1);

  // A number below 1 is refused before any command.
  const md = file("notes.md", "# A\n\n![x](y.png)\n\nTitle\n=====\n\n## B\nx\n");
  await pickFile(page, md);
  await levels(page, [1, 2]);
  for (const bad of ["0", "-2", ""]) {
    await page.fill(q(".ls-u"), bad);
    await page.click(q(".ls-test"));
    await waitToast(page, "error", "Please enter a realm and u-line.");
    await dropToasts(page);
  }
  assert.equal(calls("ladestation_test").length, 0);

  // A taken u-line typed as the number: the test fails on the target; the
  // errors come before the hints.
  await page.fill(q(".ls-u"), "1");
  await page.click(q(".ls-test"));
  await page.waitForSelector(q(".ls-result:not([hidden]) .ls-verdict.bad"));
  assert.deepEqual(await page.$$eval(q(".ls-findings li"), (ls) => ls.map((l) => [l.className, l.textContent])), [
    ["err", "NOT_FREE The u-line R1 u1 is not free. The Loading Station only imports into a new, empty u-line."],
    ["hint", "SETEXT Line 5 is a Setext heading (text with ===/--- below). Such headings do not start an anchor."],
    ["hint", "IMAGES 1 image reference(s) found. They are kept as text; image files are not imported."],
  ]);
  assert.equal(await page.isHidden(".ls-overlay"), true);

  // A passing test, then the file changes: the load is refused, the preview stays.
  await page.fill(q(".ls-u"), "3");
  await page.click(q(".ls-test"));
  await page.waitForSelector(".ls-overlay");
  writeFileSync(md, "# A\nchanged\n");
  h.dialogs.push("ok");
  await page.click(".ls-apply");
  await waitToast(page, "error", "The file has changed since the test. Please test again.");
  assert.equal(await page.isVisible(".ls-overlay .ls-apply"), true);
  assert.deepEqual((await call("ladestation_targets", { realm: 1 })).map((r) => r.u), [1, 2]);
  await page.click(".ls-overlay .ls-close");
  await page.waitForSelector(".ls-overlay", { state: "detached" });

  // A long preview draws its anchors in batches as it is scrolled.
  const long = file("long.md", Array.from({ length: 400 }, (_, i) => `# Part ${i + 1}\ntext\n`).join(""));
  await pickFile(page, long);
  await page.click(q(".ls-test"));
  await page.waitForSelector(".ls-overlay .ls-anchor");
  assert.equal(await page.textContent(".ls-modal h2"), "Preview: 400 anchors");
  const count = () => page.$$eval(".ls-anchor", (ss) => ss.length);
  assert.equal(await count(), 50);
  await until(async () => {
    await page.$eval(".ls-anchor-list", (l) => l.scrollTo(0, l.scrollHeight));
    return (await count()) === 400;
  }, "all anchors drawn");
  assert.equal(await page.textContent(".ls-anchor:last-of-type .ls-anchor-head b"), "Anchor 400");
  assert.equal(await page.$(".ls-list-end"), null);
  await page.keyboard.press("Escape");

  // A new file hides the result; the test of an unreadable one fails as a toast.
  await pickFile(page, join(root, "gone.md"));
  assert.equal(await page.isHidden(q(".ls-result")), true);
  await page.click(q(".ls-test"));
  await until(async () => (await toasts(page)).some(([k]) => k === "error"), "the read failure");
  assert.equal(await page.isHidden(q(".ls-result")), true);
});

test("templates: saved, the overwrite question, loaded into the form, deleted; an empty name is the store's refusal", async () => {
  const info = await store();
  await call("realm_create", { realm: 0, name: "Books", long: "" });
  const page = await openMain(info);
  const options = () => page.$$eval(q(".ls-tpl option"), (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(await options(), [["", "No templates yet."]]);

  await page.click(q(".ls-tpl-save"));
  await waitToast(page, "error", "Template name: 1–100 characters, one line");
  assert.deepEqual(calls("template_save")[0].args, { name: "", rules: { headings: [], custom: [] } });

  await levels(page, [1, 3]);
  await page.click(q(".ls-custom-add"));
  await page.keyboard.type("@User");
  await page.fill(q(".ls-tpl-name"), "  Chat  ");
  await page.click(q(".ls-tpl-save"));
  await waitToast(page, "ok", "Template “Chat” saved");
  await until(async () => (await options()).length === 2, "the list again");
  assert.deepEqual(await options(), [["", "Choose template…"], ["Chat", "Chat"]]);
  assert.equal(await page.$eval(q(".ls-tpl"), (s) => s.value), "Chat");

  // The same name again asks first; Cancel sends nothing.
  await levels(page, [2]);
  h.dialogs.push("cancel");
  await page.click(q(".ls-tpl-save"));
  await until(() => h.dialogs.length === 0, "the overwrite question");
  const asked = h.dialogsShown.at(-1).options;
  assert.deepEqual([asked.text, asked.buttons], ["A template “Chat” already exists. Replace it?", { ok: "Replace", cancel: "Cancel" }]);
  await page.waitForSelector(q(".ls-tpl-save:not(.busy)"));
  assert.equal(calls("template_save").length, 2);
  h.dialogs.push("ok");
  await page.click(q(".ls-tpl-save"));
  await until(() => calls("template_save").length === 3, "the replacement");
  await waitToast(page, "ok", "Template “Chat” saved");
  assert.deepEqual((await call("templates")).map((r) => [r.name, r.rules]), [["Chat", { headings: [2], custom: ["@User"] }]]);

  // Loading sets exactly its levels and replaces the custom list.
  await call("template_save", { name: "Other", rules: { headings: [4, 5], custom: ["A:", "B:"] } });
  await page.click('.nav-item[data-view="workspace"]');
  await page.click('.nav-item[data-view="ladestation"]');
  await until(async () => (await options()).length === 3, "the list on activation");
  await page.selectOption(q(".ls-tpl"), "Other");
  await page.click(q(".ls-tpl-load"));
  await waitToast(page, "ok", "Template “Other” loaded");
  assert.deepEqual(await page.$$eval(q(".ls-hchip input:checked"), (bs) => bs.map((b) => b.value)), ["4", "5"]);
  assert.deepEqual(await page.$$eval(q(".ls-custom-input"), (is) => is.map((i) => i.value)), ["A:", "B:"]);
  assert.equal(await page.$eval(q(".ls-tpl-name"), (i) => i.value), "Other");
  // Removing a rule renumbers the rest; the last one gone, the list says so.
  await page.click(q(".ls-custom-row:first-child .ls-custom-del"));
  assert.deepEqual(await page.$$eval(q(".ls-custom-row"), (rs) => rs.map((r) => [r.querySelector(".ls-custom-no").textContent, r.querySelector("input").value])), [["1", "B:"]]);
  await page.click(q(".ls-custom-del"));
  assert.equal(await page.textContent(q(".ls-custom-list")), "No custom rules.");

  // Deleting asks; Cancel keeps it.
  h.dialogs.push("cancel");
  await page.click(q(".ls-tpl-del"));
  await until(() => h.dialogs.length === 0, "the delete question");
  assert.equal(h.dialogsShown.at(-1).options.text, "Delete template “Other”?");
  await page.waitForSelector(q(".ls-tpl-del:not(.busy)"));
  assert.equal(calls("template_delete").length, 0);
  h.dialogs.push("ok");
  await page.click(q(".ls-tpl-del"));
  await waitToast(page, "ok", "Template “Other” deleted");
  await until(async () => (await options()).length === 2, "the shorter list");
  assert.deepEqual(calls("template_delete")[0].args, { name: "Other" });
  assert.deepEqual(await options(), [["", "Choose template…"], ["Chat", "Chat"]]);
});

// Made once by another process: a store with realm "Lib" (U1 with two
// anchors, U2 "Notes" with one); its realm and its U2 as package files.
let made = null;
function packages() {
  made ??= makePackages();
  return made;
}

async function makePackages() {
  const maker = await Harness.bridge();
  await maker.call("local_open", { dir: fresh("maker"), create: true });
  await maker.call("realm_create", { realm: 0, name: "Lib", long: "" });
  await maker.call("anchor_new", { realm: 1, u: 1, text: "# One" });
  await maker.call("anchor_new", { realm: 1, u: 1, text: "# Two" });
  await maker.call("ubahn_create", { realm: 1, short: "Notes", long: "" });
  await maker.call("anchor_new", { realm: 1, u: 2, text: "# Note" });
  const dir = fresh("packages");
  mkdirSync(dir);
  const realmPkg = join(dir, "lib.OVLP");
  await maker.call("package_export", { realm: 1, u: 0, path: join(dir, "lib.ovlp") });
  renameSync(join(dir, "lib.ovlp"), realmPkg);
  const ubahnPkg = join(dir, "notes.ovlp");
  await maker.call("package_export", { realm: 1, u: 2, path: ubahnPkg });
  await maker.close();
  const broken = join(dir, "broken.ovlp");
  writeFileSync(broken, "no package");
  return { realmPkg, ubahnPkg, broken };
}

test("packages: described, tested and loaded as a new realm and into new and empty u-lines; a broken one changes nothing", async () => {
  const { realmPkg, ubahnPkg, broken } = await packages();
  const info = await store();
  await call("realm_create", { realm: 0, name: "Books", long: "" });
  await call("anchor_new", { realm: 1, u: 1, text: "# Taken" });
  await call("ubahn_create", { realm: 1, short: "Empty", long: "" });
  // The load replies as the back end gives them.
  const loads = [];
  overrides.set("package_apply", async (args) => {
    const r = await h.backend.call("package_apply", args);
    loads.push(r);
    return r;
  });
  const page = await openMain(info);
  const md = file("a.md", "# A\n");
  await pickFile(page, md);

  // Not a package: the Markdown file stays chosen.
  h.dialogs.push(broken);
  await page.click(q(".ls-pick"));
  await waitToast(page, "error", "Not a valid Orvalin package (magic)");
  assert.equal(await page.textContent(q(".ls-path")), md);
  assert.equal(await page.isVisible(q(".ls-rules-card")), true);

  // Capitals are a package too: a realm package needs no target.
  await pickFile(page, realmPkg);
  assert.deepEqual(calls("package_info").at(-1).args, { path: realmPkg });
  assert.equal(await page.isHidden(q(".ls-rules-card")), true);
  assert.equal(await page.isVisible(q(".ls-rules-off")), true);
  assert.equal(await page.isHidden(q(".ls-target-row")), true);
  assert.equal(await page.textContent(q(".ls-target-hint")), "A realm package always creates a new realm; the target checks number and name.");
  assert.deepEqual(await page.$$eval(q(".ls-pkg-info > *"), (ls) => ls.map((l) => l.textContent)), [
    "Package: realm “Lib” (source R1), made by lokal",
    "u-lines: 2 · cells: 5 · attachments: 0 (0 B)",
  ]);
  await page.click(q(".ls-test"));
  await page.waitForSelector(q(".ls-result:not([hidden]) .ls-pkg-apply"));
  assert.deepEqual(calls("package_test").at(-1).args, { path: realmPkg, realm: 0, u: 0 });
  assert.equal(await page.textContent(q(".ls-verdict")), "Test passed – target: new realm R2 “Lib”");
  assert.equal(await page.textContent(".status-text"), "Test passed – target: new realm R2 “Lib”");
  h.dialogs.push("ok");
  await page.click(q(".ls-pkg-apply"));
  await waitToast(page, "ok", "Package loaded: new realm R2 “Lib”");
  assert.equal(h.dialogsShown.at(-1).options.text, "Load the package? Target: new realm R2 “Lib”. Everything is written in one step.");
  const applied = calls("package_apply")[0].args;
  assert.deepEqual({ ...applied, sha256: applied.sha256.length }, { path: realmPkg, sha256: 64, realm: 0, u: 0, name: "Lib" });
  assert.equal(loads[0].records_refused, 0);
  assert.deepEqual([loads[0].ubahns, loads[0].cells], [2, 5]);
  assert.match(await page.textContent(q(".ls-result")), /All anchors and versions with NL, NR, names, outline and attachments are now in new realm R2 “Lib”\./);
  await until(async () => (await page.$$(q(".ls-realm option"))).length === 2, "the new realm in the list");
  assert.equal((await call("cell_load", { addr: { realm: 2, u: 1, v: 2 * START, lane: "NL" } })).text, "# Two");
  // The package stays chosen: tested again, its name is taken.
  assert.equal(await page.textContent(q(".ls-path")), realmPkg);
  await page.click(q(".ls-test"));
  await page.waitForSelector(q(".ls-renamed"));
  assert.equal(await page.textContent(q(".ls-renamed")), "The name “Lib” is taken; suggested is “Lib (2)”.");

  // A u-line package: "new" first, then the targets of the realm.
  await pickFile(page, ubahnPkg);
  await selectRealm(page, 1);
  assert.equal(await page.isVisible(q(".ls-target-row")), true);
  assert.equal(await page.textContent(q(".ls-target-hint")), "A u-line package goes into a new u-line or into an empty one of the chosen realm.");
  await page.selectOption(q(".ls-u-sel"), "new");
  assert.deepEqual(await targets(page), {
    options: [["new", "New u-line (number from the target)", false], ["1", "U1 (in use)", true], ["2", "U2 – Empty (free)", false]],
    value: "new",
    number: "3",
    numberShown: false,
  });
  await page.click(q(".ls-test"));
  await page.waitForSelector(q(".ls-result:not([hidden]) .ls-pkg-apply"));
  assert.deepEqual(calls("package_test").at(-1).args, { path: ubahnPkg, realm: 1, u: 0 });
  assert.equal(await page.textContent(q(".ls-verdict")), "Test passed – target: new u-line R1 · U3 “Notes”");
  h.dialogs.push("ok");
  await page.click(q(".ls-pkg-apply"));
  await waitToast(page, "ok", "Package loaded: new u-line R1 · U3 “Notes”");
  assert.equal(loads[1].records_refused, 0);
  await until(async () => (await targets(page)).options.length === 4, "U3 in the list");
  assert.deepEqual((await targets(page)).options.at(-1), ["3", "U3 – Notes (in use)", true]);

  // Into the empty U2.
  await page.selectOption(q(".ls-u-sel"), "2");
  await page.click(q(".ls-test"));
  await until(async () => (await page.textContent(q(".ls-verdict"))).startsWith("Test passed – target: empty u-line R1 · U2 “"), "the plan into U2");
  assert.deepEqual(calls("package_test").at(-1).args, { path: ubahnPkg, realm: 1, u: 2 });
  h.dialogs.push("ok");
  await page.click(q(".ls-pkg-apply"));
  await until(async () => (await toasts(page)).some(([k, t]) => k === "ok" && t.startsWith("Package loaded: empty u-line R1 · U2 “")), "the load into U2");
  assert.equal((await call("cell_load", { addr: { realm: 1, u: 2, v: START, lane: "NL" } })).text, "# Note");
  await page.click(q(".ls-goto"));
  await until(async () => (await page.$eval(".view-workspace .u-sel", (s) => s.value)) === "2", "the workspace at U2");
});

// A server with realm "Book" (U1 holds an anchor) and this back end
// connected to it as its admin, realm 1 subscribed.
async function serverWith() {
  const server = await Harness.bridge();
  const dir = fresh("srv");
  await server.call("server_init", { dir, admin: "admin", password: "admin-pass-1", names: ["127.0.0.1"], serverName: "Srv" });
  await server.call("server_start", { dir, listen: "127.0.0.1:0" });
  const { addr } = await server.call("server_status");
  await server.call("realm_create", { realm: 0, name: "Book", long: "" });
  await server.call("anchor_new", { realm: 1, u: 1, text: "# One" });
  const base = await call("client_base_default");
  const probe = await call("client_probe", { server: addr, base });
  const conn = await call("client_trust", { server: addr, base, label: "", fingerprint: probe.fingerprint });
  const info = await call("client_connect", { server: addr, user: "admin", password: "admin-pass-1", dir: conn });
  await call("abo_set", { realm: 1, on: true });
  await call("sync_all", {});
  return { server, addr, conn, info };
}

test("a client session loads into local drafts; offline, packages are refused and templates locked", async () => {
  const { ubahnPkg } = await packages();
  const { server, addr, conn, info } = await serverWith();
  let page = await openMain(info);
  assert.deepEqual(await targets(page), {
    options: [["1", "U1 (in use)", true], ["new", "New number…", false]],
    value: "new",
    number: "2",
    numberShown: true,
  });
  await pickFile(page, file("chat.md", "# A\none\n# B\ntwo\n"));
  await levels(page, [1]);
  await page.click(q(".ls-test"));
  await page.waitForSelector(".ls-overlay");
  assert.equal(await page.textContent(".ls-modal-foot p"), "Load saves all anchors locally. They only reach the server with “Sync”.");
  h.dialogs.push("ok");
  await page.click(".ls-apply");
  await waitToast(page, "ok", "2 anchors loaded locally – not yet synced");
  assert.equal(h.dialogsShown.at(-1).options.text, "Load 2 anchors into R1 Book · U2 locally? They reach the server with “Sync”.");
  assert.equal(await page.textContent(q(".ls-verdict.ok")), "2 anchors loaded locally – not yet synced");
  // The meta anchor and the two anchors wait as drafts.
  assert.equal((await call("local_count"))[0], 3);
  assert.deepEqual((await server.call("ladestation_targets", { realm: 1 })).map((r) => r.u), [1]);
  // The drafts make U2 taken here already.
  await settled(page);
  await page.fill(q(".ls-u"), "2");
  await page.click(q(".ls-test"));
  await page.waitForSelector(q(".ls-result:not([hidden]) .ls-verdict.bad"));
  assert.deepEqual(await page.$$eval(q(".ls-findings code"), (cs) => cs.map((c) => c.textContent)), ["NOT_FREE"]);

  // A package in a client session: the connection line, tested on the server.
  await pickFile(page, ubahnPkg);
  assert.equal(await page.textContent(q(".ls-pkg-info > :last-child")), "Packages need a connection: the target checks and writes everything in one step.");
  await page.click(q(".ls-test"));
  await page.waitForSelector(q(".ls-result:not([hidden]) .ls-pkg-apply"));
  assert.match(await page.textContent(q(".ls-verdict")), /^Test passed – target: new u-line R1 · U\d+ “Notes”$/);

  // Offline: the same connection without the server.
  await call("session_close");
  const offline = await call("client_offline", { server: addr, user: "admin", dir: conn });
  page = await openMain(offline);
  assert.deepEqual(await page.$eval(q(".ls-tpl-save"), (b) => b.disabled), true);
  assert.deepEqual(await page.$eval(q(".ls-tpl-del"), (b) => b.disabled), true);
  assert.equal(await page.isHidden(q(".ls-mirror")), true);
  await pickFile(page, ubahnPkg);
  await page.click(q(".ls-test"));
  await waitToast(page, "error", "Importing a package requires a connection to the server.");
  assert.equal(await page.isHidden(q(".ls-result")), true);
});

test("an opened backup: test and preview work, nothing can be loaded or saved as a template", async () => {
  const maker = await Harness.bridge();
  const dir = fresh("backups");
  mkdirSync(dir);
  await maker.call("local_open", { dir: fresh("backed"), create: true });
  await maker.call("realm_create", { realm: 0, name: "Kept", long: "" });
  await maker.call("backup_call", { op: "backup_settings_set", args: { dir } });
  await maker.call("backup_call", { op: "backup_now", args: {} });
  await maker.close();
  const { items } = await call("archive_list", { dir });
  const info = await call("archive_open", { dir, folder: items[0].folder, label: "b1" });
  assert.equal(info.mode, "mirror");
  const page = await openMain(info);
  assert.equal(await page.textContent(q(".ls-mirror")), "Nothing can be loaded in the mirror; test and preview work.");
  assert.equal(await page.isVisible(q(".ls-mirror")), true);
  assert.deepEqual(await page.$$eval(q(".ls-tpl-save, .ls-tpl-del"), (bs) => bs.map((b) => b.disabled)), [true, true]);

  await pickFile(page, file("m.md", "# A\none\n"));
  await levels(page, [1]);
  await page.click(q(".ls-test"));
  await page.waitForSelector(".ls-overlay");
  assert.equal(await page.textContent(".ls-modal-foot p"), "Nothing can be loaded in the mirror; test and preview work.");
  assert.equal(await page.$eval(".ls-apply", (b) => b.disabled), true);
  await page.keyboard.press("Escape");

  // The back end refuses packages here before the load button could show;
  // with a plan the button stays disabled.
  const { ubahnPkg } = await packages();
  await pickFile(page, ubahnPkg);
  await page.click(q(".ls-test"));
  await waitToast(page, "error", "Importing a package requires a connection to the server.");
  overrides.set("package_test", () => ({ unit: "ubahn", realm: 1, u: 2, name: "Notes", create: true, renamed: false, source_name: "Notes", sha256: "0".repeat(64), ubahns: 1, cells: 1, attachments: 0, attachment_bytes: 0 }));
  await page.click(q(".ls-test"));
  await page.waitForSelector(q(".ls-pkg-apply"));
  assert.equal(await page.$eval(q(".ls-pkg-apply"), (b) => b.disabled), true);
});
