// The Loading Station on the built bundle in Chromium with the real back end
// (the command bridge over temporary stores): Markdown files chosen through
// the file dialog, the target rules, the test and its result card, the
// preview and the load; packages made by the bridge's own export, described,
// tested and loaded; templates; a client, an offline and a backup session.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { Harness, assetPath, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
const START = 100000000;

let h;
let eula;
let root;

before(async () => {
  h = await Harness.start({ dist, bridge: true });
  eula = await h.backend.call("eula_text");
  root = mkdtempSync(join(tmpdir(), "orv-ls-"));
});
after(async () => {
  if (h) await h.close();
  if (root) rmSync(root, { recursive: true, force: true });
});
afterEach(async () => {
  for (const label of [...h.windows.keys()]) await h.page(label).close();
  h.calls.length = 0;
  h.dialogs.length = 0;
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

async function openMain(info) {
  h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 } };
  const page = await h.open("main");
  await page.waitForSelector(".app .topbar");
  await page.evaluate(async (src) => {
    window.app = await import(src);
  }, APP());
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
  assert.equal(await page.$eval(".view-workspace .a-sel", (s) => s.value), "1");
});
