// The search window on the built bundle in Chromium with the real back end
// (the command bridge over one single store), beside the main window and
// extra workspace windows that the harness routes events between: the query
// sent for the options, the pause after typing and replies that come late,
// the term matching and the marks in a rendered preview, the count texts,
// the target windows, opening hits (texts and names), the rebuild and a
// query that does not parse.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { CommandError, Harness, ORIGIN, assetPath, sleep, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const APP = () => assetPath(dist, /^app-\w+\.js$/);
const MDHELP = () => assetPath(dist, /^mdhelp-\w+\.js$/);
const MARKDOWN = () => assetPath(dist, /^markdown-\w+\.js$/);
const vOf = (k, n) => k * 100000000 + (n - 1);
const BIG = 1000;

let h;
let eula;
let info;
let work;
// Commands the test answers itself (or delays) before the back end, by name.
const overrides = new Map();

function handler(cmd, args, label) {
  if (overrides.has(cmd)) return overrides.get(cmd)(args, label);
  return Harness.PASS;
}

const call = (cmd, args = {}) => h.backend.call(cmd, args);
const calls = (cmd, label = null) => h.calls.filter((c) => c.cmd === cmd && (label === null || c.label === label));
const queries = () => calls("search").map((c) => c.args.query);

// Realm 1 "Book": u 1 with three anchors (the third in five versions) and
// u 2 "Side"; realm 2 "Notes"; realm 3 "Big" with 1000 anchors that all
// say "lantern".
async function buildStore() {
  work = mkdtempSync(join(tmpdir(), "orv-search-"));
  info = await call("local_open", { dir: join(work, "store"), create: true });
  await call("realm_create", { realm: 0, name: "Book", long: "" });
  await call("realm_create", { realm: 0, name: "Notes", long: "" });
  await call("realm_create", { realm: 0, name: "Big", long: "" });
  const one = (await call("anchor_new", { realm: 1, u: 1, text: "# Red curtains\n\nThe red curtains hang in the hall." })).v;
  await call("cell_save", { addr: { realm: 1, u: 1, v: one, lane: "NR" }, text: "Notes on the curtains.", base: null });
  await call("anchor_new", { realm: 1, u: 1, text: "# Blue\n\nA blue curtain, and a cat." });
  let v = (await call("anchor_new", { realm: 1, u: 1, text: "# Street\n\nzebra one" })).v;
  for (const n of [2, 3, 4, 5]) v = (await call("version_new", { addr: { realm: 1, u: 1, v, lane: "NL" }, text: `# Street\n\nzebra ${n}, die Straße` })).v;
  assert.equal(v, vOf(3, 5));
  await call("ubahn_create", { realm: 1, short: "Side", long: "Side line" });
  await call("anchor_new", { realm: 1, u: 2, text: "# Side one\n\nA quiet text." });
  await call("anchor_new", { realm: 2, u: 1, text: "# Red notes\n\nred apples" });
  const parts = [];
  for (let i = 1; i <= BIG; i++) parts.push(`# Entry ${i}\n\nA lantern for entry ${i}.\n`);
  const file = join(work, "big.md");
  writeFileSync(file, parts.join("\n"));
  const rules = { headings: [1], custom: [] };
  const report = await call("ladestation_test", { path: file, rules, realm: 3, u: 1 });
  await call("ladestation_apply", { path: file, rules, realm: 3, u: 1, sha256: report.sha256 });
}

before(async () => {
  h = await Harness.start({ dist, bridge: true, handler });
  eula = await h.backend.call("eula_text");
  await buildStore();
});
after(async () => {
  if (h) await h.close();
  if (work) rmSync(work, { recursive: true, force: true });
});
afterEach(async () => {
  // The options live in the pages' storage, shared by every page.
  const any = [...h.windows.values()][0];
  if (any) await any.page.evaluate(() => localStorage.clear());
  for (const label of [...h.windows.keys()]) await h.page(label).close();
  h.calls.length = 0;
  overrides.clear();
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const bar = (page) => page.evaluate(() => {
  const q = (s) => document.querySelector(".view-workspace " + s)?.value ?? null;
  return { realm: q(".realm-sel"), u: q(".u-sel"), v: q(".ver-sel") };
});

// The main window on the store, its workspace at `at` (the last position).
async function openMain(at = { realm: 1, u: 1, v: vOf(1, 1) }) {
  h.settings = { language: "en", eulaAccepted: { version: eula.version, at: 1 }, last: at };
  const page = await h.open("main");
  await page.waitForSelector(".app .topbar");
  await page.evaluate(async (src) => {
    window.app = await import(src);
  }, APP());
  await page.evaluate((s) => window.app.setSession(s), info);
  await page.waitForSelector(".view-workspace");
  await until(async () => (await bar(page)).v === String(at.v), "the workspace at " + JSON.stringify(at));
  return page;
}

// The search window, once it has started (the hint, or its first result).
async function openSearch(storage = {}) {
  if (Object.keys(storage).length > 0) {
    // The storage is the origin's: a page on a plain file of it sets it.
    const plain = await h.context.newPage();
    await plain.goto(ORIGIN + assetPath(dist, /^index-\w+\.css$/));
    await plain.evaluate((s) => {
      for (const [k, v] of Object.entries(s)) localStorage.setItem("orvalin.search." + k, JSON.stringify(v));
    }, storage);
    await plain.close();
  }
  const page = await h.open("search", "#search");
  await page.waitForSelector(".search-window .sw-list > *");
  return page;
}

const rows = (page) =>
  page.$$eval(".sw-list .sw-hit", (rs) =>
    rs.map((r) => ({
      where: r.querySelector(".sw-where").textContent,
      badges: [...r.querySelectorAll(".sw-where .badge")].map((b) => b.className.replace("badge ", "")),
      marks: [...r.querySelectorAll(".sw-snip mark")].map((m) => m.textContent),
      on: r.classList.contains("on"),
    })),
  );
// The program's focus moves to the page's window, as a click into it does.
const focus = (page) => page.evaluate(() => window.orvalinTestInvoke(JSON.stringify({ cmd: "shell:window_focus", args: {} })));
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const count = (page) => text(page, ".sw-count");
const listText = (page) => text(page, ".sw-list");
const searched = (n) => until(() => calls("search").length >= n, `${n} searches`);
// Waits for the count line to leave "Searching…" after the n-th search.
async function result(page, n) {
  await searched(n);
  await until(async () => {
    const c = await count(page);
    return c !== "Searching…";
  }, "the result");
}

test("the query sent: lane, older versions and the current realm, nothing without a position", async () => {
  // No workspace window: the realm option is off and adds nothing, even saved on.
  let search = await openSearch({ here: true, query: "red" });
  await result(search, 1);
  assert.equal(await search.isDisabled(".sw-here"), true);
  assert.equal(await text(search, ".sw-here-label"), "Current realm only");
  assert.deepEqual(queries(), ["red"]);
  await search.evaluate(() => localStorage.clear());
  await search.close();
  h.calls.length = 0;

  await openMain({ realm: 2, u: 1, v: vOf(1, 1) });
  search = await openSearch();
  await until(async () => !(await search.isDisabled(".sw-here")), "the position of the main window");
  assert.equal(await text(search, ".sw-here-label"), "Realm 2 only");
  assert.equal(await text(search, ".sw-list"), "Enter a search term. Double-click or Enter jumps to the position.");
  assert.equal(calls("search").length, 0, "an empty field sends nothing");

  const steps = [
    ["type red", (p) => p.fill(".sw-q", "  red  "), "red"],
    ["NR", (p) => p.click('.sw-lane [data-lane="NR"]'), "red side:NR"],
    ["older versions", (p) => p.check(".sw-old"), "red side:NR old:yes"],
    ["current realm", (p) => p.check(".sw-here"), "red side:NR old:yes realm:2"],
    ["both lanes", (p) => p.click('.sw-lane [data-lane=""]'), "red old:yes realm:2"],
    ["NL", (p) => p.click('.sw-lane [data-lane="NL"]'), "red side:NL old:yes realm:2"],
    ["newest only", (p) => p.uncheck(".sw-old"), "red side:NL realm:2"],
    ["all realms", (p) => p.uncheck(".sw-here"), "red side:NL"],
  ];
  for (const [what, act, want] of steps) {
    const n = calls("search").length;
    await act(search);
    await searched(n + 1);
    assert.equal(queries().at(-1), want, what);
    assert.equal(calls("search").at(-1).args.limit, 300);
  }
  assert.equal(await search.getAttribute('.sw-lane [data-lane="NL"]', "class"), "on");
  // Saved for the next time.
  const saved = await search.evaluate(() => ["query", "lane", "here", "old"].map((k) => localStorage.getItem("orvalin.search." + k)));
  assert.deepEqual(saved, ['"  red  "', '"NL"', "false", "false"]);
  // Blank again: nothing is sent, the hint shows.
  const n = calls("search").length;
  await search.fill(".sw-q", "   ");
  await until(async () => (await listText(search)).startsWith("Enter a search term"), "the hint");
  // A change elsewhere searches again, unless the field is empty.
  const change = { realm_list: false, realms: [], cells: [{ realm: 1, u: 1, v: vOf(1, 1), lane: "NL" }], head: 0, origin: "main" };
  await h.emit("orvalin:changed", change);
  await sleep(250);
  assert.equal(calls("search").length, n);
  await search.fill(".sw-q", "red");
  await searched(n + 1);
  await h.emit("orvalin:changed", change);
  await searched(n + 2);
  assert.equal(queries().at(-1), "red side:NL");
});

test("the current realm follows the target window's moves; a focus change only relabels", async () => {
  const main = await openMain();
  const ws = await h.open("ws-2", `#ws/2/2/1/${vOf(1, 1)}`);
  await ws.waitForSelector(".app.ws-window > .view-workspace");
  await until(async () => (await bar(ws)).realm === "2", "window 2 in realm 2");
  const search = await openSearch({ here: true, query: "red" });
  await until(() => queries().includes("red realm:1"), "the search in the main window's realm");
  // The main window moves: the search runs again in its new realm.
  await main.selectOption(".view-workspace .realm-sel", "2");
  await until(() => queries().at(-1) === "red realm:2", "the search in realm 2");
  assert.equal(await text(search, ".sw-here-label"), "Realm 2 only");
  await main.selectOption(".view-workspace .realm-sel", "1");
  await until(() => queries().at(-1) === "red realm:1", "the search in realm 1");
  await until(async () => (await rows(search)).length === 1, "the hit in realm 1");
  assert.match((await rows(search))[0].where, /^Book · U1/);

  // Window 2 gets the focus: the label follows, the query waits for the next search.
  const n = calls("search").length;
  await focus(ws);
  await until(async () => (await text(search, ".sw-here-label")) === "Realm 2 only", "the label of window 2's realm");
  await sleep(300);
  assert.equal(calls("search").length, n);
  await search.fill(".sw-q", "red ");
  await until(() => queries().at(-1) === "red realm:2", "the next search in window 2's realm");
  await until(async () => (await rows(search)).length === 1 && (await rows(search))[0].where.startsWith("Notes"), "the hit in realm 2");
});

test("typing searches once, 180 ms after the last key; a slower earlier reply never replaces a later one", async () => {
  const search = await openSearch();
  // The page's own clock: when the last key came, and when the command went.
  await search.evaluate(() => {
    window.keyAt = [];
    window.sentAt = [];
    document.querySelector(".sw-q").addEventListener("input", () => window.keyAt.push(performance.now()));
    const send = window.orvalinTestInvoke;
    window.orvalinTestInvoke = (text) => {
      if (JSON.parse(text).cmd === "search") window.sentAt.push(performance.now());
      return send(text);
    };
  });
  await search.focus(".sw-q");
  await search.keyboard.type("curtain", { delay: 40 });
  await until(() => queries().at(-1) === "curtain", "the search of the whole word");
  await result(search, calls("search").length);
  await sleep(300);
  const { keyAt, sentAt } = await search.evaluate(() => ({ keyAt: window.keyAt, sentAt: window.sentAt }));
  assert.equal(keyAt.length, 7);
  // Keys closer than the pause send nothing between them (a loaded machine
  // may leave a longer gap, which then searches once); after the last key
  // exactly one search goes, not before the pause is over.
  const between = (a, b) => sentAt.filter((x) => x > a && x <= b).length;
  for (let i = 1; i < keyAt.length; i++) {
    const gap = keyAt[i] - keyAt[i - 1];
    if (gap < 179) assert.equal(between(keyAt[i - 1], keyAt[i]), 0, `a search within a gap of ${gap.toFixed(1)} ms`);
  }
  assert.equal(between(keyAt.at(-1), Infinity), 1);
  const pause = sentAt.at(-1) - keyAt.at(-1);
  assert.ok(pause >= 179, `sent ${pause.toFixed(1)} ms after the last key`);
  assert.equal(calls("search").length, sentAt.length);
  assert.match(await count(search), /^1 match · /);
  assert.deepEqual((await rows(search)).map((r) => r.marks.join()), ["curtain"]);

  // Enter before the pause is over searches the text as typed at once; the
  // selected hit belongs to the older text and is not opened.
  const opened = () => calls("shell:emit", "search").filter((c) => c.args.event === "orvalin:search-open").length;
  let k = calls("search").length;
  await search.evaluate(() => {
    const field = document.querySelector(".sw-q");
    field.value = "zebra";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  });
  await searched(k + 1);
  assert.equal(queries().at(-1), "zebra");
  await until(async () => /^1 match · /.test(await count(search)) && (await rows(search))[0]?.marks.join() === "zebra", "the hit of zebra");
  await sleep(250);
  assert.equal(calls("search").length, k + 1, "the pause's search was cancelled");
  assert.equal(opened(), 0);

  // While a reply is awaited Enter opens nothing and sends nothing more; a
  // later search's reply is not replaced by the earlier one coming last.
  let release;
  const gate = new Promise((r) => (release = r));
  let slowDone = false;
  overrides.set("search", async (args) => {
    if (args.query !== "slowword") return Harness.PASS;
    await gate;
    try {
      return await call("search", args);
    } finally {
      slowDone = true;
    }
  });
  k = calls("search").length;
  await search.fill(".sw-q", "slowword");
  await searched(k + 1);
  await search.press(".sw-q", "Enter");
  await sleep(100);
  assert.equal(calls("search").length, k + 1);
  assert.equal(opened(), 0);
  await search.fill(".sw-q", "red");
  await search.press(".sw-q", "Enter");
  await searched(k + 2);
  await until(async () => (await rows(search)).length === 2, "the hits of red");
  const shown = await rows(search);
  release();
  await until(() => slowDone, "the slow reply");
  await sleep(200);
  assert.deepEqual(await rows(search), shown);
  assert.match(await count(search), /^2 matches · /);
  assert.equal(opened(), 0);
});

test("term matching: words, prefixes, parts and phrases, CJK runs, folding, merged ranges", async () => {
  const search = await openSearch();
  const table = [
    ["cat concat cats", [{ text: "cat", kind: "word" }], ["cat"]],
    ["cat concat cats", [{ text: "cat", kind: "prefix" }], ["cat", "cat"]],
    ["cat concat cats", [{ text: "cat", kind: "part" }], ["cat", "cat", "cat"]],
    ["Red  curtains, red-curtains, redcurtains", [{ text: "red curtains", kind: "phrase" }], ["Red  curtains", "red-curtains"]],
    ["赤いカーテンを買った", [{ text: "カーテン", kind: "word" }], ["カーテン"]],
    ["買ったcatです cats", [{ text: "cat", kind: "word" }], ["cat"]],
    ["Die STRASSE, die Straße", [{ text: "straße", kind: "word" }], ["STRASSE", "Straße"]],
    ["GROẞE Weſt ΛΟΓΟΣ", [{ text: "grosse", kind: "word" }, { text: "west", kind: "word" }, { text: "λογοσ", kind: "word" }], ["GROẞE", "Weſt", "ΛΟΓΟΣ"]],
    // One "s" of a folded ß covers the whole character.
    ["aßb", [{ text: "s", kind: "part" }], ["ß"]],
    // Overlapping and touching ranges merge.
    ["abcdef", [{ text: "cde", kind: "part" }, { text: "abc", kind: "part" }], ["abcde"]],
    ["abcdef", [{ text: "ab", kind: "part" }, { text: "cd", kind: "part" }], ["abcd"]],
    ["re-do redo", [{ text: "re-do", kind: "part" }], ["re-do"]],
    ["anything", [{ text: "  ", kind: "word" }, { text: "", kind: "part" }], []],
  ];
  const got = await search.evaluate(
    async ([src, rows]) => {
      const { searchHitRanges } = await import(src);
      return rows.map(([text, terms]) => searchHitRanges(text, terms).map(([a, b]) => text.slice(a, b)));
    },
    [MDHELP(), table],
  );
  table.forEach(([text, terms, want], i) => assert.deepEqual(got[i], want, `${text} ${JSON.stringify(terms)}`));

  // In a rendered preview: no marks in scripts, styles, formulas or drawings;
  // marking again replaces the earlier marks.
  const marked = await search.evaluate(
    async ([md, mh]) => {
      const { renderMarkdown } = await import(md);
      const { markSearchHits } = await import(mh);
      const box = document.body.appendChild(document.createElement("div"));
      box.className = "markdown-body";
      await renderMarkdown(box, "A cat here.\n\n$$cat + 1$$\n\n```mermaid\ngraph TD\n  A[cat] --> B[dog]\n```\n\nThe last cat.", false);
      const script = box.appendChild(document.createElement("script"));
      script.type = "text/plain";
      script.textContent = "cat";
      box.appendChild(document.createElement("style")).textContent = "/* cat */";
      const first = markSearchHits(box, [{ text: "cat", kind: "word" }])?.textContent ?? null;
      const once = [...box.querySelectorAll("mark.search-hit")].map((m) => m.textContent);
      const again = markSearchHits(box, [{ text: "last", kind: "word" }])?.textContent ?? null;
      const after = [...box.querySelectorAll("mark.search-hit")].map((m) => m.textContent);
      const none = markSearchHits(box, []);
      return {
        first,
        once,
        again,
        after,
        none,
        left: box.querySelectorAll("mark.search-hit").length,
        drawn: box.querySelectorAll("svg").length,
        katex: box.querySelectorAll(".katex").length,
        text: box.querySelector("p").textContent,
      };
    },
    [MARKDOWN(), MDHELP()],
  );
  assert.equal(marked.katex > 0 && marked.drawn > 0, true, "the formula and the drawing are rendered");
  assert.deepEqual(marked.once, ["cat", "cat"]);
  assert.equal(marked.first, "cat");
  assert.deepEqual(marked.after, ["last"]);
  assert.equal(marked.again, "last");
  assert.equal(marked.none, null);
  assert.equal(marked.left, 0);
  assert.equal(marked.text, "A cat here.", "the earlier marks leave their text joined");
});

test("hits: place lines with badges, marked snippets and the count texts", async () => {
  const search = await openSearch({ old: true });
  await search.fill(".sw-q", "zebra");
  await result(search, 1);
  await until(async () => (await rows(search)).length === 5, "five versions");
  const all = await rows(search);
  const newest = all.find((r) => r.where.includes("V5"));
  assert.ok(newest, JSON.stringify(all));
  assert.match(newest.where, /^Book · U1( – [^·]+)? · Anchor 3 – Street · V5NL$/);
  assert.deepEqual(newest.badges, ["lane-NL"]);
  const older = all.filter((r) => r !== newest);
  for (const r of older) assert.deepEqual(r.badges, ["lane-NL", "badge-old"], r.where);
  assert.match(await count(search), /^5 matches · [\d.]+ ms$/);
  assert.equal(await text(search, ".sw-pos"), "1 / 5");

  await search.click(".sw-old");
  await search.fill(".sw-q", "lantern");
  await until(async () => (await rows(search)).length === 300, "300 hits");
  assert.match(await count(search), /^300 of 1000 matches · [\d.,]+ ms$/);
  assert.equal(await text(search, ".sw-pos"), "1 / 300");
  assert.match((await rows(search))[0].where, /^Big · U1( – [^·]+)? · Anchor \d+ – Entry \d+ · V1NL$/);

  await search.fill(".sw-q", "curtains");
  await until(async () => /^2 matches/.test(await count(search)), "two hits");
  const two = await rows(search);
  assert.deepEqual(two.map((r) => r.marks.join("|")).sort(), ["curtains", "curtains|curtains"]);
  await search.fill(".sw-q", "quiet");
  await until(async () => /^1 match · /.test(await count(search)), "one hit");
  await search.fill(".sw-q", "nothingatall");
  await until(async () => (await listText(search)) === "No matches.", "no hits");
  assert.match(await count(search), /^0 matches · /);
  assert.equal(await text(search, ".sw-pos"), "–");
  assert.equal(await search.isDisabled(".sw-prev"), true);
  assert.equal(await search.isDisabled(".sw-next"), true);
});

test("the target list: main first, then the windows by number, automatic naming the last focused one", async () => {
  const main = await openMain();
  const search = await openSearch();
  const options = () => search.$$eval(".sw-target option", (os) => os.map((o) => [o.value, o.textContent]));
  assert.equal(await search.isHidden(".sw-target-l"), true, "one workspace window: no choice");
  assert.deepEqual(await options(), [["auto", "Automatic (Main window)"], ["main", "Main window"]]);

  const ws10 = await h.open("ws-10", `#ws/10/1/1/${vOf(2, 1)}`);
  await ws10.waitForSelector(".app.ws-window > .view-workspace");
  const ws2 = await h.open("ws-2", `#ws/2/1/1/${vOf(3, 1)}`);
  await ws2.waitForSelector(".app.ws-window > .view-workspace");
  await until(async () => (await options()).length === 4, "four options");
  await focus(ws2);
  await until(async () => (await options())[0][1] === "Automatic (Window 2)", "window 2 focused last");
  assert.deepEqual(await options(), [
    ["auto", "Automatic (Window 2)"],
    ["main", "Main window"],
    ["ws-2", "Window 2"],
    ["ws-10", "Window 10"],
  ]);
  assert.equal(await search.isVisible(".sw-target-l"), true);

  // Hits go to the chosen window, or with "auto" to the last focused one.
  await search.fill(".sw-q", "curtains");
  await until(async () => (await rows(search)).length === 2, "two hits");
  const opened = () => calls("shell:emit", "search").filter((c) => c.args.event === "orvalin:search-open").map((c) => c.args.to);
  await search.press(".sw-q", "Enter");
  await until(() => opened().length === 1, "the first open");
  await search.selectOption(".sw-target", "ws-10");
  await search.press(".sw-q", "F3");
  await until(() => opened().length === 2, "the second open");
  assert.deepEqual(opened(), ["ws-2", "ws-10"]);

  // Window 10 closes: the target falls back to automatic; focusing the main
  // window names it.
  await ws10.close();
  await focus(main);
  await search.focus(".sw-q");
  await search.focus(".sw-target");
  await until(async () => (await options()).length === 3, "three options");
  assert.equal(await search.inputValue(".sw-target"), "auto");
  assert.equal((await options())[0][1], "Automatic (Main window)");
  await ws2.close();
  await search.focus(".sw-q");
  await search.focus(".sw-target");
  await until(async () => search.isHidden(".sw-target-l"), "one window left");
});

test("opening a hit in the target window marks the terms; keys and buttons walk the hits", async () => {
  const main = await openMain({ realm: 2, u: 1, v: vOf(1, 1) });
  const search = await openSearch();
  await search.fill(".sw-q", "curtains");
  await until(async () => (await rows(search)).length === 2, "two hits");
  const sent = () => calls("shell:emit", "search").filter((c) => c.args.event === "orvalin:search-open");

  await search.press(".sw-q", "Enter");
  await until(() => sent().length === 1, "the hit sent");
  const payload = sent()[0].args;
  assert.equal(payload.to, "main");
  assert.deepEqual(payload.payload.marks, [{ text: "curtains", kind: "word" }]);
  assert.equal(payload.payload.realm, 1);
  assert.equal(payload.payload.u, 1);
  assert.equal(payload.payload.v, vOf(1, 1));
  assert.equal(payload.payload.kind, "text");
  const lane = payload.payload.lane;
  await until(async () => (await bar(main)).v === String(vOf(1, 1)) && (await bar(main)).realm === "1", "the main window at the hit");
  const marked = (side) => main.$$eval(`.view-workspace .pane-${side} .cm-search-hit`, (ms) => ms.map((m) => m.textContent));
  await until(async () => (await marked(lane)).length > 0, "the marks in the hit's pane");
  assert.deepEqual([...new Set(await marked(lane))], ["curtains"]);

  // Arrow down selects without opening; the next button and F3 open.
  await search.press(".sw-q", "ArrowDown");
  assert.equal(await text(search, ".sw-pos"), "2 / 2");
  assert.equal(sent().length, 1);
  assert.equal(await search.isDisabled(".sw-next"), true);
  await search.click(".sw-prev");
  await until(() => sent().length === 2, "previous opened");
  assert.equal(await text(search, ".sw-pos"), "1 / 2");
  await search.keyboard.press("Control+g");
  await until(() => sent().length === 3, "Mod-g opened the next");
  await search.keyboard.press("Shift+F3");
  await until(() => sent().length === 4, "Shift-F3 opened the previous");
  const other = lane === "NL" ? "NR" : "NL";
  assert.deepEqual(sent().map((c) => c.args.payload.lane), [lane, lane, other, lane]);
  // A click selects, a double click opens.
  const list = search.locator(".sw-hit");
  await list.nth(1).click();
  assert.equal(await text(search, ".sw-pos"), "2 / 2");
  assert.equal(sent().length, 4);
  await list.nth(1).dblclick();
  await until(() => sent().length === 5, "the double click");
  // Enter in the list opens the selected hit; Escape empties the field.
  await search.focus(".sw-list");
  await search.keyboard.press("ArrowUp");
  await search.keyboard.press("Enter");
  await until(() => sent().length === 6, "Enter in the list");
  assert.equal(sent()[5].args.payload.lane, lane);
  await search.keyboard.press("Control+f");
  assert.equal(await search.evaluate(() => document.activeElement.className), "sw-q");
  await search.keyboard.press("Escape");
  await until(async () => (await listText(search)).startsWith("Enter a search term"), "the hint");
  assert.equal(await search.inputValue(".sw-q"), "");
});

test("a name hit opens the u-line in the main window's workspace", async () => {
  const main = await openMain();
  await main.evaluate(() => window.app.showView("realms"));
  await main.waitForSelector(".view-workspace", { state: "hidden" });
  const search = await openSearch();
  await search.fill(".sw-q", "kind:name side");
  await until(async () => (await rows(search)).length >= 1, "the name hit");
  const [first] = await rows(search);
  assert.match(first.where, /^Book · U2 – Side · U-line name$/);
  assert.deepEqual(first.badges, ["badge-name"]);
  await search.press(".sw-q", "Enter");
  await main.waitForSelector(".view-workspace", { state: "visible" });
  await until(async () => (await bar(main)).u === "2", "u 2 in the workspace");
  await until(async () => (await bar(main)).v === String(vOf(1, 1)), "its first anchor");
});

test("rebuilding the index reports the texts and searches again; a query that does not parse shows its error", async () => {
  const search = await openSearch();
  await search.fill(".sw-q", "curtains");
  await until(async () => (await rows(search)).length === 2, "two hits");
  await search.click(".sw-help-btn");
  assert.equal(await search.isVisible(".sw-help"), true);
  assert.equal(await search.isHidden(".sw-list"), true);
  const n = calls("search").length;
  await search.click(".sw-rebuild");
  await until(async () => /^\d[\d,]* texts in \d+\.\d s$/.test(await text(search, ".sw-rebuild-out")), "the rebuild's report");
  assert.equal(calls("search_rebuild").length, 1);
  await searched(n + 1);
  assert.equal(await search.isDisabled(".sw-rebuild"), false);
  // Escape hides the help; a click on an example tries it.
  await search.press(".sw-q", "Escape");
  assert.equal(await search.isHidden(".sw-help"), true);
  assert.equal(await search.inputValue(".sw-q"), "curtains");
  await search.click(".sw-help-btn");
  await search.click('.sw-try[data-query="curtain*"]');
  await until(() => queries().at(-1) === "curtain*", "the example");
  assert.equal(await search.isHidden(".sw-help"), true);
  await until(async () => (await rows(search)).length === 3, "curtain, curtains");

  // A rebuild that fails says why.
  overrides.set("search_rebuild", () => {
    throw new CommandError({ code: "NOT_AVAILABLE", key: "NOT_AVAILABLE.no_session", message: "no session", params: {} });
  });
  await search.click(".sw-help-btn");
  await search.click(".sw-rebuild");
  const rendered = await search.evaluate(async (src) => (await import(src)).errorMessage({ code: "NOT_AVAILABLE", key: "NOT_AVAILABLE.no_session", message: "no session", params: {} }), MARKDOWN());
  await until(async () => (await text(search, ".sw-rebuild-out")) === rendered, "the rebuild's error");
  await search.press(".sw-q", "Escape");

  // Bad input: the hits go, the rendered error shows in the list.
  let error = null;
  try {
    await call("search", { query: "(curtains", limit: 300 });
  } catch (e) {
    error = e.error;
  }
  assert.match(error?.key ?? "", /^BAD_QUERY\./);
  await search.fill(".sw-q", "(curtains");
  await search.waitForSelector(".sw-list .sw-error");
  const want = await search.evaluate(async ([src, e]) => (await import(src)).errorMessage(e), [MARKDOWN(), error]);
  assert.equal(await text(search, ".sw-list .sw-error"), want);
  assert.equal(await search.locator(".sw-hit").count(), 0);
  assert.equal(await text(search, ".sw-pos"), "–");
  // Word beginnings need three characters.
  await search.fill(".sw-q", "cu*");
  await until(async () => (await text(search, ".sw-list .sw-error")) !== want, "the next error");
  assert.equal(await search.locator(".sw-list .sw-error").count(), 1);
});

test("the example links search, the pin flips always-on-top and is kept", async () => {
  const search = await openSearch();
  await until(() => h.windows.get("search").options.keepAbove === true, "pinned by default");
  assert.equal(await search.getAttribute(".sw-pin", "class"), "sw-pin on");
  await search.click(".sw-pin");
  await until(() => h.windows.get("search").options.keepAbove === false, "unpinned");
  assert.equal(await search.evaluate(() => localStorage.getItem("orvalin.search.pin")), "false");
  const examples = await search.$$eval(".sw-ex", (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(examples, ["red curtains", '"red curtains"', "limiter OR wod", "curtain* -blue", "realm:Book side:NR"]);
  await search.click(".sw-ex >> nth=1");
  await until(() => queries().at(-1) === '"red curtains"', "the phrase example");
  await until(async () => (await rows(search)).length === 1, "the phrase hit");
  assert.deepEqual((await rows(search))[0].marks, ["Red curtains", "red curtains"]);
  await search.close();
  const again = await openSearch();
  assert.equal(await again.getAttribute(".sw-pin", "class"), "sw-pin");
  await until(() => h.windows.get("search").options.keepAbove === false, "still unpinned");
  assert.equal(await again.inputValue(".sw-q"), '"red curtains"');
  await until(() => queries().at(-1) === '"red curtains"', "the saved query searched at start");
});
