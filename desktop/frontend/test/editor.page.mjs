// The Markdown editor on the built bundle in Chromium, driven by real key
// presses: typing, the formatting, heading and list keys, the link and
// database-link keys, a read-only editor, the translated search panel,
// database links shown and followed, and the search-term marks.
import assert from "node:assert/strict";
import { after, afterEach, before, test } from "node:test";
import { Harness, assetPath, sleep, startupReply, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const asset = (re) => assetPath(dist, re);

let h;
let page;
before(async () => {
  h = await Harness.start({ dist, handler: startupReply });
  page = await h.open("tastenkuerzel", "#tastenkuerzel");
  await page.waitForSelector(".keys-window");
  await page.evaluate(
    async ([mdhelp, markdown]) => {
      window.md = await import(mdhelp);
      window.texts = await import(markdown);
      // A fresh editor over the whole window; what it reports is kept.
      window.mk = (text = "", from = null, to = from) => {
        if (window.ed) window.ed.view.dom.parentNode.remove();
        const host = document.createElement("div");
        host.style.cssText = "position:fixed;inset:0;z-index:1000;background:#fff";
        document.body.append(host);
        window.log = { changes: [], cursor: [], opened: [] };
        window.ed = window.md.createEditor(
          host,
          (t) => window.log.changes.push(t),
          (line, col) => window.log.cursor.push([line, col]),
          { openDbLink: (addr, other) => window.log.opened.push([addr, other]) },
        );
        window.ed.setText(text);
        if (from !== null) window.ed.view.dispatch({ selection: { anchor: from, head: to } });
        window.ed.view.focus();
      };
    },
    [asset(/^mdhelp-\w+\.js$/), asset(/^markdown-\w+\.js$/)],
  );
});
after(() => h && h.close());
afterEach(async () => {
  await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
  h.clipboard = null;
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the page reported errors");
});

const mk = (text, from = null, to = from) => page.evaluate(([t, a, b]) => window.mk(t, a, b), [text, from, to]);
const text = () => page.evaluate(() => window.ed.getText());
const selection = () =>
  page.evaluate(() => {
    const s = window.ed.view.state.selection.main;
    return [s.from, s.to];
  });
const press = (key) => page.keyboard.press(key);

test("typing reports the text and the cursor; setText reports nothing", async () => {
  await mk("# Title\n", 8);
  assert.deepEqual(await page.evaluate(() => window.log.changes), [], "setText is no change of the user");
  await page.keyboard.type("ab");
  assert.equal(await text(), "# Title\nab");
  const log = await page.evaluate(() => window.log);
  assert.deepEqual(log.changes, ["# Title\na", "# Title\nab"]);
  assert.deepEqual(log.cursor.at(-1), [2, 3]);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("cm-content")), true);

  // Undo goes back to the text set, never behind it.
  await page.evaluate(() => window.ed.setText("new text"));
  await page.keyboard.type("!");
  await press("Control+z");
  await press("Control+z");
  assert.equal(await text(), "new text");
});

test("the inline keys toggle their marks", async () => {
  const cases = [
    // [text, from, to, key, expected text, expected selection]
    ["a word b", 2, 6, "Control+b", "a **word** b", [4, 8]],
    ["a **word** b", 4, 8, "Control+b", "a word b", [2, 6]],
    ["a **word** b", 2, 10, "Control+b", "a word b", [2, 6]],
    ["a ***word*** b", 5, 9, "Control+i", "a **word** b", [4, 8]],
    ["a word b", 2, 6, "Control+i", "a *word* b", [3, 7]],
    ["a word b", 2, 6, "Control+Shift+X", "a ~~word~~ b", [4, 8]],
    ["a word b", 2, 6, "Control+e", "a `word` b", [3, 7]],
    ["a x^2 b", 2, 5, "Control+Shift+M", "a $x^2$ b", [3, 6]],
    ["- one item\n- two item", 6, 16, "Control+b", "- one **item**\n- **two** item", null],
  ];
  for (const [doc, from, to, key, want, sel] of cases) {
    await mk(doc, from, to);
    await press(key);
    assert.equal(await text(), want, `${key} on ${JSON.stringify(doc)}`);
    if (sel) assert.deepEqual(await selection(), sel, `selection after ${key} on ${JSON.stringify(doc)}`);
  }
});

test("Mod and a digit set the heading level, also on the keypad; the same level again turns it off", async () => {
  await mk("Title", 0);
  for (const [key, want] of [
    ["Control+1", "# Title"],
    ["Control+3", "### Title"],
    ["Control+Numpad6", "###### Title"],
    ["Control+6", "Title"],
    ["Control+2", "## Title"],
    ["Control+0", "Title"],
  ]) {
    await press(key);
    assert.equal(await text(), want, key);
  }
});

test("Mod-Shift-7, -8 and -9 make ordered, bullet and task lists by the physical key", async () => {
  await mk("a\n  b\nc", 0, 7);
  await press("Control+Shift+Digit7");
  assert.equal(await text(), "1. a\n  1. b\n2. c");
  await press("Control+Shift+Digit8");
  assert.equal(await text(), "- a\n  - b\n- c");
  await press("Control+Shift+Digit9");
  assert.equal(await text(), "- [ ] a\n  - [ ] b\n- [ ] c");
  await press("Control+Shift+Digit9");
  assert.equal(await text(), "a\n  b\nc");
});

test("Mod-k without a toolbar writes the link template with the address selected", async () => {
  await mk("see docs here", 4, 8);
  await press("Control+k");
  assert.equal(await text(), "see [docs](https://) here");
  assert.deepEqual(await selection(), [11, 19]);
  await mk("", 0);
  await press("Control+k");
  assert.equal(await text(), "[text](https://)");
});

test("Mod-Alt-k links the copied address, labelled by the selection or the copied link", async () => {
  h.clipboard = "R2 u3 v4";
  await mk("go There now", 3, 8);
  await press("Control+Alt+k");
  await until(async () => (await text()) !== "go There now", "the link");
  assert.equal(await text(), "go [[R2 u3 v4 There]] now");
  assert.deepEqual(await selection(), [21, 21]);

  h.clipboard = "[[R7 u8 v9 Copied label]]";
  await mk("", 0);
  await press("Control+Alt+k");
  await until(async () => (await text()) !== "", "the link");
  assert.equal(await text(), "[[R7 u8 v9 Copied label]]");

  h.clipboard = "no address";
  await mk("x", 1);
  await press("Control+Alt+k");
  await page.waitForSelector(".toast-info");
  assert.match(await page.textContent(".toast-info"), /^The clipboard holds no DB address\./);
  assert.equal(await text(), "x");

  h.clipboard = "R2 u3 v4";
  await mk("a]b", 0, 3);
  await press("Control+Alt+k");
  await page.waitForSelector(".toast-error");
  assert.match(await page.textContent(".toast-error"), /must not contain “]”/);
  assert.equal(await text(), "a]b");
});

test("a read-only editor ignores every command key and carries the class readonly", async () => {
  h.clipboard = "R2 u3 v4";
  const doc = "word\n- item\n[[R1 u2 v3]]";
  await mk(doc, 0, 4);
  await page.evaluate(() => window.ed.setReadOnly(true));
  assert.equal(await page.evaluate(() => window.ed.view.dom.classList.contains("readonly")), true);
  const keys = ["Control+b", "Control+i", "Control+Shift+X", "Control+e", "Control+Shift+M", "Control+k", "Control+1",
    "Control+0", "Control+Numpad2", "Control+Shift+Digit7", "Control+Shift+Digit8", "Control+Shift+Digit9",
    "Control+Alt+k", "x", "Enter"];
  for (const key of keys) {
    await press(key);
    assert.equal(await text(), doc, key);
  }
  await sleep(100);
  assert.equal(await text(), doc, "no late database link");
  assert.equal(await page.locator(".toast").count(), 0);
  await page.evaluate(() => window.ed.setReadOnly(false));
  assert.equal(await page.evaluate(() => window.ed.view.dom.classList.contains("readonly")), false);
  await page.evaluate(() => window.ed.view.focus());
  await press("Control+b");
  assert.equal(await text(), "**word**\n- item\n[[R1 u2 v3]]");
});

test("the search panel speaks the window's language", async () => {
  await mk("text", 0);
  await press("Control+f");
  await page.waitForSelector(".cm-search");
  assert.equal(await page.getAttribute(".cm-search input[name=search]", "placeholder"), "Find");
  assert.equal(await page.textContent(".cm-search button[name=next]"), "next");
  assert.equal(await page.textContent(".cm-search button[name=replaceAll]"), "replace all");

  await page.evaluate(() => {
    window.texts.installUiTable("de", { "editor.cm.find": "Suchen", "editor.cm.next": "weiter" });
    window.texts.setLanguage("de");
  });
  try {
    await mk("text", 0);
    await press("Control+f");
    await page.waitForSelector(".cm-search");
    assert.equal(await page.getAttribute(".cm-search input[name=search]", "placeholder"), "Suchen");
    assert.equal(await page.textContent(".cm-search button[name=next]"), "weiter");
  } finally {
    await page.evaluate(() => window.texts.setLanguage("en"));
  }
});

test("database links are marked with their tooltip; Mod-Enter follows the one under the cursor", async () => {
  await mk("see [[R2 u3 v4 Plan]] and [[R0 u1 v1]]\nnext", 8);
  const links = await page.$$eval(".cm-dblink", (els) => els.map((e) => [e.textContent, e.getAttribute("title")]));
  assert.deepEqual(links, [["[[R2 u3 v4 Plan]]", "DB link – Ctrl+Enter opens it, Ctrl+Shift+Enter in the other window"]]);

  await press("Control+Enter");
  await page.evaluate(() => window.ed.view.dispatch({ selection: { anchor: 21 } }));
  await press("Control+Shift+Enter");
  assert.deepEqual(await page.evaluate(() => window.log.opened), [
    [{ realm: 2, u: 3, v: 4 }, false],
    [{ realm: 2, u: 3, v: 4 }, true],
  ]);
  const before = await text();
  assert.equal(before, "see [[R2 u3 v4 Plan]] and [[R0 u1 v1]]\nnext", "a followed link leaves the text");

  // Outside a link the key keeps its ordinary meaning.
  await page.evaluate(() => window.ed.view.dispatch({ selection: { anchor: 1 } }));
  await press("Control+Enter");
  assert.equal(await page.evaluate(() => window.log.opened.length), 2);
  assert.notEqual(await text(), before);
});

test("search terms are marked, follow the text and are revealed", async () => {
  await mk("alpha beta\n".repeat(3) + "Beta gamma", 0);
  assert.equal(await page.evaluate(() => window.ed.revealMark()), false);
  await page.evaluate(() => window.ed.setMarks(["beta"]));
  assert.deepEqual(await page.$$eval(".cm-search-hit", (els) => els.map((e) => e.textContent)), ["beta", "beta", "beta", "Beta"]);
  await page.keyboard.type("beta ");
  assert.equal(await page.locator(".cm-search-hit").count(), 5);
  assert.equal(await page.evaluate(() => window.ed.revealMark()), true);
  assert.deepEqual(await selection(), [0, 4]);
  await page.evaluate(() => window.ed.setMarks([]));
  assert.equal(await page.locator(".cm-search-hit").count(), 0);
});
