// The comparison window on the built bundle in Chromium with the real back
// end (the command bridge over a single store): opening it from the
// workspace, the summary and the rows, the line details with their context
// rule, opening an entry, package sides chosen through the dialog, swapping,
// and files that are no package.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { Harness, assetPath, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
const START = 100000000;
const vOf = (k, n) => k * START + (n - 1);
const W = ".cmp-window";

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
  try {
    await h.backend.call("session_close");
  } catch {
    // no session
  }
  h.calls.length = 0;
  h.dialogs.length = 0;
  h.dialogsShown.length = 0;
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const call = (cmd, args = {}) => h.backend.call(cmd, args);
const calls = (cmd, label = null) => h.calls.filter((c) => c.cmd === cmd && (label === null || c.label === label));
const sent = (event) => calls("shell:emit").filter((c) => c.args.event === event);

function folder() {
  const dir = mkdtempSync(join(tmpdir(), "orv-cmp-"));
  folders.push(dir);
  return dir;
}

const numbered = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => String(from + i));
const text = (...parts) => parts.flat().join("\n");

// Left (u1) against right (u2), anchor by anchor: the four runs of
// unchanged lines whose context rule matters, and the shapes their details
// show ("=" an unchanged line, "-" and "+" changed ones, "[n]" a gap).
const CASES = [
  ["8 unchanged between two changes", text("a", numbered(1, 8), "b"), text("A", numbered(1, 8), "B"), "-+===[2]===-+"],
  ["7 unchanged between two changes", text("a", numbered(1, 7), "b"), text("A", numbered(1, 7), "B"), "-+=======-+"],
  ["5 unchanged at the start", text("1", "2", "3", "", "5", "x"), text("1", "2", "3", "", "5", "y"), "[2]===-+"],
  ["4 unchanged at the start", text(numbered(1, 4), "x"), text(numbered(1, 4), "y"), "====-+"],
];

// R1 "Book" with five u-Bahns. u1: anchors 1–4 (the cases' left texts),
// 5 "# Gone", 6 "# Same". u2: the cases' right texts, a second version of
// anchor 1, anchor 6 "# Same" (5 deleted), and an attachment.
async function store() {
  const dir = folder();
  const info = await call("local_open", { dir: join(dir, "store"), create: true });
  await call("realm_create", { realm: 0, name: "Book", long: "" });
  for (const short of ["Two", "Three", "Four", "Five"]) await call("ubahn_create", { realm: 1, short, long: "" });
  for (const [, left] of CASES) await call("anchor_new", { realm: 1, u: 1, text: left });
  await call("anchor_new", { realm: 1, u: 1, text: "# Gone" });
  await call("anchor_new", { realm: 1, u: 1, text: "# Same" });
  for (const [, , right] of CASES) await call("anchor_new", { realm: 1, u: 2, text: right });
  await call("version_new", { addr: { realm: 1, u: 2, v: vOf(1, 1), lane: "NL" }, text: "# New version" });
  await call("anchor_new", { realm: 1, u: 2, text: "# Other" });
  await call("anchor_new", { realm: 1, u: 2, text: "# Same" });
  await call("content_delete", { what: "anchor", realm: 1, u: 2, anchor: 5, dryRun: false });
  writeFileSync(join(dir, "notes.txt"), "hello world!");
  await call("attach_add", { realm: 1, u: 2, anchor: 1, paths: [join(dir, "notes.txt")], askVersions: false });
  return { info, dir };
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
  return page;
}

async function openWindow(fragment = "#vergleich/1/1") {
  const page = await h.open("compare", fragment);
  await page.waitForSelector(`${W} .cmp-sides`);
  await settledSides(page);
  return page;
}

// Both u-Bahn lists filled.
const settledSides = (page) =>
  until(() => page.evaluate(() => [...document.querySelectorAll(".cmp-u")].every((s) => s.options.length > 0)), "the u-Bahn lists");

// What a side shows: kind, realm, u, package u, path line and what is visible.
function side(page, which) {
  return page.evaluate((w) => {
    const s = document.querySelector(`.cmp-side[data-side="${w}"]`);
    const q = (x) => s.querySelector(x);
    return {
      kind: q(".cmp-kind .on")?.dataset.kind ?? null,
      realm: q(".cmp-realm").value,
      u: q(".cmp-u").value,
      pu: q(".cmp-pu").hidden ? null : q(".cmp-pu").value,
      path: q(".cmp-path").hidden ? null : q(".cmp-path").textContent,
      db: !q(".cmp-db").hidden,
    };
  }, which);
}

const summary = (page) => page.evaluate(() => {
  const s = document.querySelector(".cmp-summary");
  return s.hidden ? null : s.textContent;
});

async function compare(page) {
  const before = calls("compare_run").length;
  await page.click(`${W} .cmp-run`);
  await until(() => calls("compare_run").length > before, "the comparison sent");
  await until(async () => (await page.locator(`${W} .cmp-busy`).count()) === 0 && (await summary(page)) !== null, "the result");
}

const rows = (page) =>
  page.$$eval(".cmp-row", (rs) =>
    rs.map((r) => [
      r.querySelector(".cmp-chip").className,
      r.querySelector(".cmp-chip").textContent,
      r.querySelector(".cmp-where").textContent,
      r.querySelector(".cmp-title").textContent,
      r.querySelector(".cmp-count").textContent,
    ]),
  );

// The shown detail of row i as a shape, and its lines as
// [class, left, right, sign, text].
async function detail(page, i) {
  await until(() => page.evaluate((i) => {
    const d = document.querySelectorAll(".cmp-detail")[i];
    return !d.hidden && d.childElementCount > 0;
  }, i), `the lines of row ${i}`);
  return page.evaluate((i) => {
    const d = document.querySelectorAll(".cmp-detail")[i];
    const items = [...d.children];
    const sign = { "cmp-l-same": "=", "cmp-l-del": "-", "cmp-l-add": "+" };
    return {
      shape: items.map((x) => (x.classList.contains("cmp-gap") ? "[" + /\d+/.exec(x.textContent)[0] + "]" : sign[x.classList[1]])).join(""),
      gaps: items.filter((x) => x.classList.contains("cmp-gap")).map((x) => x.textContent),
      lines: items.filter((x) => x.classList.contains("cmp-l")).map((x) => [x.className, ...[...x.children].map((c) => c.textContent)]),
    };
  }, i);
}

test("opening from the workspace: its u-Bahn on the left, the realm's last on the right; opening again changes only the left", async () => {
  const { info } = await store();
  const main = await openMain(info);
  await main.waitForSelector(".view-workspace .u-sel option", { state: "attached" });
  await main.selectOption(".view-workspace .u-sel", "2");
  await until(() => main.evaluate(() => document.querySelector(".view-workspace .u-sel").value === "2"), "u 2");
  await main.click(".view-workspace .cmp-open");
  await until(() => h.windows.has("compare"), "the window");
  const win = h.page("compare");
  await win.waitForSelector(`${W} .cmp-sides`);
  await settledSides(win);
  const created = calls("shell:window_create", "main").at(-1).args;
  assert.deepEqual([created.url, created.width, created.height, created.minWidth, created.minHeight], ["index.html#vergleich/1/2", 760, 820, 480, 360]);
  assert.equal(h.windows.get("compare").title, "Orvalin – Compare");
  await until(async () => (await side(win, "right")).u === "5", "the right side on u 5");
  assert.deepEqual(await side(win, "left"), { kind: "ubahn", realm: "1", u: "2", pu: null, path: null, db: true });
  assert.deepEqual(
    await win.$$eval(`${W} .cmp-side[data-side="left"] .cmp-u option`, (os) => os.map((o) => o.textContent)),
    ["U1", "U2 – Two", "U3 – Three", "U4 – Four", "U5 – Five"],
  );
  assert.deepEqual(await win.$$eval(`${W} .cmp-realm option`, (os) => os.map((o) => o.textContent)), ["R1 · Book", "R1 · Book"]);
  assert.equal(await summary(win), null);
  assert.equal(calls("compare_run").length, 0, "nothing compared before asked");
  // Not on top unless asked for.
  assert.notEqual(h.windows.get("compare").options.keepAbove, true);
  await win.click(`${W} .cmp-pin`);
  await until(() => h.windows.get("compare").options.keepAbove === true, "on top");
  assert.equal(await win.evaluate(() => localStorage.getItem("orvalin.cmp.pin")), "1");
  await win.click(`${W} .cmp-pin`);
  await until(() => h.windows.get("compare").options.keepAbove === false, "not on top");

  // From u 3 while the window is open: only the left side changes.
  await main.selectOption(".view-workspace .u-sel", "3");
  await until(() => main.evaluate(() => document.querySelector(".view-workspace .u-sel").value === "3"), "u 3");
  await h.page("main").bringToFront();
  await main.click(".view-workspace .cmp-open");
  await until(async () => (await side(win, "left")).u === "3", "the left side on u 3");
  assert.equal((await side(win, "right")).u, "5");
  assert.equal(h.focused, "compare");
  assert.equal(calls("shell:window_create", "main").length, 1);
  assert.deepEqual(sent("orvalin:compare-left").at(-1).args, { event: "orvalin:compare-left", payload: { realm: 1, u: 3 }, to: "compare" });

  // A realm change picks its first u-Bahn on the left, its last on the right.
  await call("realm_create", { realm: 0, name: "Other", long: "" });
  await call("ubahn_create", { realm: 2, short: "X", long: "" });
  await win.close();
  const again = await openWindow("#vergleich/1/4");
  assert.equal((await side(again, "left")).u, "4");
  for (const [which, want] of [["left", "1"], ["right", "2"]]) {
    await again.selectOption(`${W} .cmp-side[data-side="${which}"] .cmp-realm`, "2");
    await until(async () => (await side(again, which)).u === want, `${which} on u ${want} of realm 2`);
  }
});

test("comparing two u-Bahns: the summary, the rows, the lines with their context, opening an entry", async () => {
  const { info } = await store();
  const main = await openMain(info);
  await main.waitForSelector(".view-workspace .a-sel option", { state: "attached" });
  const win = await openWindow("#vergleich/1/1");
  await win.selectOption(`${W} .cmp-side[data-side="right"] .cmp-u`, "2");
  await compare(win);
  assert.deepEqual(calls("compare_run").at(-1).args, { left: { kind: "ubahn", realm: 1, u: 1 }, right: { kind: "ubahn", realm: 1, u: 2 } });
  assert.equal(await summary(win), "6 differences: 1 new · 1 missing · 4 changed · 1 same · 1 attachments");
  assert.deepEqual(await rows(win), [
    ["cmp-chip cmp-changed", "changed", "Anchor 1 · V1 · NL", "A", "+2−2"],
    ["cmp-chip cmp-new", "new", "Anchor 1 · V2 · NL", "# New version", "+1"],
    ["cmp-chip cmp-changed", "changed", "Anchor 2 · V1 · NL", "A", "+2−2"],
    ["cmp-chip cmp-changed", "changed", "Anchor 3 · V1 · NL", "1", "+1−1"],
    ["cmp-chip cmp-changed", "changed", "Anchor 4 · V1 · NL", "1", "+1−1"],
    ["cmp-chip cmp-missing", "missing", "Anchor 5 · V1 · NL", "# Gone", "−1"],
  ]);
  assert.deepEqual(
    await win.$$eval(".cmp-att-row", (rs) => rs.map((r) => [r.querySelector(".cmp-chip").textContent, r.querySelector(".cmp-att-name").textContent, r.querySelector(".cmp-att-size").textContent])),
    [["new", "notes.txt", "– → 12 B"]],
  );
  assert.equal(await win.textContent(".cmp-att-title"), "Attachments");

  // The context rule on the real line differences, case by case.
  const rowOfCase = [0, 2, 3, 4];
  for (const [i, [what, , , shape]] of CASES.entries()) {
    await win.click(`.cmp-row[data-i="${rowOfCase[i]}"]`);
    const got = await detail(win, rowOfCase[i]);
    assert.equal(got.shape, shape, what);
  }
  const first = await detail(win, 0);
  assert.deepEqual(first.gaps, ["… 2 identical lines …"]);
  assert.deepEqual(first.lines.slice(0, 3), [
    ["cmp-l cmp-l-del", "1", "", "−", "a"],
    ["cmp-l cmp-l-add", "", "1", "+", "A"],
    ["cmp-l cmp-l-same", "2", "2", "", "1"],
  ]);
  // An empty line keeps its height.
  assert.deepEqual((await detail(win, 3)).lines[1], ["cmp-l cmp-l-same", "4", "4", "", "\u00a0"]);
  assert.equal(await win.evaluate(() => document.querySelectorAll(".cmp-row.sel").length), 1);
  // A second click folds the lines away again.
  await win.click('.cmp-row[data-i="0"]');
  await until(() => win.evaluate(() => document.querySelectorAll(".cmp-detail")[0].hidden), "the lines folded");
  assert.equal(await win.evaluate(() => document.querySelector(".cmp-row.sel")?.dataset.i), "0");

  // A double click opens the new version on the right, the missing anchor
  // on the left, in the main window's workspace.
  const at = () => main.evaluate(() => [".realm-sel", ".u-sel", ".ver-sel"].map((s) => document.querySelector(".view-workspace " + s).value).join(" "));
  await win.dblclick('.cmp-row[data-i="1"]');
  await until(async () => (await at()) === `1 2 ${vOf(1, 2)}`, "R1 u2 at anchor 1 version 2");
  assert.deepEqual(sent("orvalin:search-open").at(-1).args, {
    event: "orvalin:search-open",
    payload: { realm: 1, u: 2, v: vOf(1, 2), lane: "NL", kind: "text", marks: [] },
    to: "main",
  });
  await win.dblclick('.cmp-row[data-i="5"]');
  await until(async () => (await at()) === `1 1 ${vOf(5, 1)}`, "R1 u1 at anchor 5");
  // A double click's first click shows the lines, its second leaves them.
  assert.equal(calls("compare_detail").length, CASES.length + 2);
  assert.deepEqual(await win.$$eval(".cmp-detail", (ds) => ds.map((d) => !d.hidden)), [false, true, true, true, true, true]);

  // The last focused workspace window gets it while it is open.
  await main.click(".view-workspace .ws-new");
  await until(() => h.windows.has("ws-2"), "window 2");
  await h.page("ws-2").waitForSelector(".ws-window .view-workspace");
  await until(() => sent("orvalin:ws-focus").some((c) => c.args.payload?.label === "ws-2"), "window 2's focus");
  // The user's click brings the comparison to the front; the focus event
  // that window 2 sent stays the last one.
  await win.bringToFront();
  // Row 1 shows no lines yet: its first click does not move the rows.
  await win.dblclick('.cmp-row[data-i="0"]');
  await until(() => sent("orvalin:search-open").at(-1).args.to === "ws-2", "the hit sent to window 2");
  assert.equal(sent("orvalin:search-open").at(-1).args.payload.v, vOf(1, 1));
  await h.page("ws-2").close();
  // At the top, folding row 1's lines moves nothing either.
  await win.evaluate(() => {
    document.querySelector(".cmp-window").scrollTop = 0;
  });
  await win.dblclick('.cmp-row[data-i="0"]');
  await until(() => sent("orvalin:search-open").length === 4, "the next hit");
  assert.equal(sent("orvalin:search-open").at(-1).args.to, "main");
});

test("package sides: chosen through the dialog, one u-Bahn hides the list, several show it; swapping keeps both choices", async () => {
  const { info, dir } = await store();
  const ubahn = join(dir, "two.ovlp");
  const realm = join(dir, "book.ovlp");
  await call("package_export", { realm: 1, u: 2, path: ubahn });
  await call("package_export", { realm: 1, u: 0, path: realm });
  await openMain(info);
  const win = await openWindow("#vergleich/1/1");
  const R = `${W} .cmp-side[data-side="right"]`;

  await win.click(`${R} .cmp-kind [data-kind="package"]`);
  assert.deepEqual(await side(win, "right"), { kind: "package", realm: "1", u: "5", pu: null, path: "no file chosen", db: false });
  assert.equal(await win.isVisible(`${R} .cmp-file`), true);
  // Without a file nothing is compared.
  await win.click(`${W} .cmp-run`);
  await until(async () => (await summary(win)) === "Please choose a u-line or package file on both sides.", "the need");
  assert.equal(calls("compare_run").length, 0);

  // A realm package of five u-Bahns: the list shows; its first is chosen.
  h.dialogs.push(realm);
  await win.click(`${R} .cmp-file`);
  await until(async () => (await side(win, "right")).path === realm, "the realm package");
  assert.deepEqual(h.dialogsShown.at(-1).options.filters, [{ name: "Orvalin", extensions: ["ovlp"] }]);
  assert.notEqual(h.dialogsShown.at(-1).options.multiple, true);
  assert.equal((await side(win, "right")).pu, "1");
  assert.deepEqual(await win.$$eval(`${R} .cmp-pu option`, (os) => os.map((o) => o.textContent)), ["U1", "U2 – Two", "U3 – Three", "U4 – Four", "U5 – Five"]);
  await win.selectOption(`${R} .cmp-pu`, "2");
  await compare(win);
  assert.deepEqual(calls("compare_run").at(-1).args.right, { kind: "package", path: realm, u: 2 });
  assert.equal(await summary(win), "6 differences: 1 new · 1 missing · 4 changed · 1 same · 1 attachments");

  // A u-Bahn package: one u-Bahn, no list.
  h.dialogs.push(ubahn);
  await win.click(`${R} .cmp-file`);
  await until(async () => (await side(win, "right")).path === ubahn, "the u-Bahn package");
  assert.equal((await side(win, "right")).pu, null);

  // Swapped whole: the package goes left with its file, the store side
  // right with its u-Bahn.
  await win.click(`${W} .cmp-swap`);
  await until(async () => (await side(win, "left")).kind === "package", "the package on the left");
  assert.deepEqual(await side(win, "left"), { kind: "package", realm: "1", u: "5", pu: null, path: ubahn, db: false });
  await until(async () => (await side(win, "right")).u === "1", "the store side on the right");
  assert.deepEqual(await side(win, "right"), { kind: "ubahn", realm: "1", u: "1", pu: null, path: null, db: true });
  // The package side keeps its store choice under the other kind.
  await win.click(`${W} .cmp-side[data-side="left"] .cmp-kind [data-kind="ubahn"]`);
  assert.equal((await side(win, "left")).u, "5");
  await win.click(`${W} .cmp-side[data-side="left"] .cmp-kind [data-kind="package"]`);
  await compare(win);
  assert.deepEqual(calls("compare_run").at(-1).args, {
    left: { kind: "package", path: ubahn, u: 2 },
    right: { kind: "ubahn", realm: 1, u: 1 },
  });
  assert.equal(await summary(win), "6 differences: 1 new · 1 missing · 4 changed · 1 same · 1 attachments");
  // Left is the package: its entries seen from u1 are the other way round.
  assert.deepEqual((await rows(win)).map((r) => r[1]), ["changed", "missing", "changed", "changed", "changed", "new"]);

  // Entries that only the package holds cannot be opened.
  await win.click(`${W} .cmp-swap`);
  await until(async () => (await side(win, "right")).kind === "package", "the package on the right");
  await compare(win);
  const before = sent("orvalin:search-open").length;
  await win.dblclick('.cmp-row[data-i="1"]');
  assert.equal((await rows(win))[1][1], "new");
  await sleep(200);
  assert.equal(sent("orvalin:search-open").length, before);
  // A changed entry opens on the left, the store's side.
  await win.dblclick('.cmp-row[data-i="0"]');
  await until(() => sent("orvalin:search-open").length === before + 1, "the changed entry opened");
  assert.deepEqual(sent("orvalin:search-open").at(-1).args.payload, { realm: 1, u: 1, v: vOf(1, 1), lane: "NL", kind: "text", marks: [] });
});

test("a file that is no package shows its error and leaves the side as it was; a failed comparison clears the list", async () => {
  const { info, dir } = await store();
  const bogus = join(dir, "fake.ovlp");
  writeFileSync(bogus, "# just Markdown\n");
  const ubahn = join(dir, "two.ovlp");
  await call("package_export", { realm: 1, u: 2, path: ubahn });
  await openMain(info);
  const win = await openWindow("#vergleich/1/1");
  const R = `${W} .cmp-side[data-side="right"]`;
  await win.click(`${R} .cmp-kind [data-kind="package"]`);
  h.dialogs.push(ubahn);
  await win.click(`${R} .cmp-file`);
  await until(async () => (await side(win, "right")).path === ubahn, "the package");
  await compare(win);
  assert.equal((await rows(win)).length, 6);

  h.dialogs.push(bogus);
  await win.click(`${R} .cmp-file`);
  await until(async () => (await summary(win)) === "Not a valid Orvalin package (magic)", "the file error");
  assert.equal((await side(win, "right")).path, ubahn, "the side unchanged");
  assert.deepEqual(calls("package_info").at(-1).args, { path: bogus });

  // A package file that went away: the comparison fails and the list clears.
  rmSync(ubahn);
  await compare(win);
  assert.equal((await rows(win)).length, 0);
  assert.match(await summary(win), /^Package file not found: .*two\.ovlp$/);
});
