// The Markdown toolbar over a real editor on the built bundle in Chromium:
// the buttons and their tooltips, the heading menu, the link form, the
// image list from the attachments, the size grid, the table row, how the
// pop-ups sit and close, the focus staying in the editor, the read-only
// state and the help button.
import assert from "node:assert/strict";
import { after, afterEach, before, test } from "node:test";
import { CommandError, Harness, assetPath, sleep, startupReply, until } from "./harness.mjs";

const dist = process.env.ORV_FRONTEND_DIST;
const asset = (re) => assetPath(dist, re);

// What attach_list answers: a value, an error, or a gate the test opens.
let attach = null;
function handler(cmd) {
  switch (cmd) {
    case "session_info":
      return null;
    case "attach_list":
      if (typeof attach === "function") return attach();
      if (attach instanceof CommandError) throw attach;
      return attach;
    default:
      return startupReply(cmd);
  }
}

let h;
let page;
before(async () => {
  h = await Harness.start({ dist, handler });
  page = await h.open("tastenkuerzel", "#tastenkuerzel");
  await page.waitForSelector(".keys-window");
  await page.evaluate(
    async ([mdhelp, markdown]) => {
      window.md = await import(mdhelp);
      window.texts = await import(markdown);
      // A fresh editor with its toolbar above it over the whole window; the
      // cursor reports refresh the toolbar, as the pane does.
      window.mk = (text, from, to, width) => {
        if (window.host) window.host.remove();
        const host = document.createElement("div");
        host.style.cssText = `position:fixed;top:0;left:0;bottom:0;width:${width}px;z-index:1000;display:flex;flex-direction:column;background:#fff`;
        const box = document.createElement("div");
        box.style.cssText = "flex:1;min-height:0";
        document.body.append(host);
        window.host = host;
        window.pos = { realm: 2, u: 7 };
        window.tb = null;
        window.ed = window.md.createEditor(
          box,
          () => {},
          () => window.tb?.refresh(),
        );
        window.tb = window.md.MarkdownToolbar(window.ed.view, () => window.pos);
        host.append(window.tb.el, box);
        window.ed.setText(text);
        window.ed.view.dispatch({ selection: { anchor: from, head: to } });
        window.ed.view.focus();
        window.tb.refresh();
      };
    },
    [asset(/^mdhelp-\w+\.js$/), asset(/^markdown-\w+\.js$/)],
  );
});
after(() => h && h.close());
afterEach(async () => {
  await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
  for (const label of [...h.windows.keys()]) if (label !== "tastenkuerzel") await h.page(label).close();
  attach = null;
  h.clipboard = null;
  h.calls.length = 0;
  const errors = h.errors.splice(0);
  assert.deepEqual(errors, [], "the pages reported errors");
});

const mk = (text = "", from = text.length, to = from, width = 1280) =>
  page.evaluate(([t, a, b, w]) => window.mk(t, a, b, w), [text, from, to, width]);
const text = () => page.evaluate(() => window.ed.getText());
const selected = () =>
  page.evaluate(() => {
    const s = window.ed.view.state.selection.main;
    return window.ed.view.state.sliceDoc(s.from, s.to);
  });
const editorFocused = () => page.evaluate(() => window.ed.view.hasFocus);
const btn = (id) => `.md-bar .md-main .md-btn[data-id="${id}"]`;
const pops = () => page.locator(".md-pop").count();

test("the bar's buttons: groups in order, an icon each, tooltips with the keys and the Markdown they write", async () => {
  await mk();
  assert.equal(await page.getAttribute(".md-bar", "role"), "toolbar");
  assert.equal(await page.getAttribute(".md-bar", "aria-label"), "Markdown tools");
  const layout = await page.$$eval(".md-main > *", (els) =>
    els.map((e) => (e.classList.contains("md-sep") ? "|" : e.dataset.id)).join(" "),
  );
  assert.equal(
    layout,
    "bold italic strike code | heading quote hr | ul ol task | link dblink image codeblock table | math mathBlock mermaid | help",
  );
  const titles = Object.fromEntries(await page.$$eval(".md-main .md-btn", (els) => els.map((e) => [e.dataset.id, e.title])));
  assert.deepEqual(titles, {
    bold: "Bold (Ctrl+B) → **text**",
    italic: "Italic (Ctrl+I) → *text*",
    strike: "Strikethrough (Ctrl+Shift+X) → ~~text~~",
    code: "Inline code (Ctrl+E) → `text`",
    heading: "Heading (Ctrl+1 … Ctrl+6) → # Heading",
    quote: "Quote → > text",
    hr: "Horizontal rule → ---",
    ul: "Bulleted list (Ctrl+Shift+8) → - text",
    ol: "Numbered list (Ctrl+Shift+7) → 1. text",
    task: "Task list (Ctrl+Shift+9) → - [ ] text",
    link: "Link (Ctrl+K) → [text](https://…)",
    dblink: "DB link from the copied address (Ctrl+Alt+K) → [[R3 u44 v97 text]]",
    image: "Image from attachments → ![text](file.png)",
    codeblock: "Code block → ```language … ```",
    table: "Table → | … | … |",
    math: "Inline formula (Ctrl+Shift+M) → $a^2$",
    mathBlock: "Display formula → $$ … $$",
    mermaid: "Flowchart → ```mermaid … ```",
    help: "Markdown cheat sheet: all notations at a glance",
  });
  const icons = await page.$$eval(".md-bar .md-btn", (els) => els.filter((e) => !e.querySelector("svg.icon path")).map((e) => e.dataset.id ?? e.dataset.op));
  assert.deepEqual(icons, []);
  assert.equal(await page.textContent(btn("heading")), "H");
  assert.equal(await page.getAttribute(btn("heading"), "aria-haspopup"), "menu");

  const ops = await page.$$eval(".md-table > *", (els) =>
    els.map((e) => (e.classList.contains("md-sep") ? "|" : e.dataset.op ? `${e.dataset.op}=${e.title}` : e.textContent)),
  );
  assert.deepEqual(ops, [
    "Table",
    "rowAbove=Insert row above",
    "rowBelow=Insert row below",
    "rowDel=Delete row",
    "|",
    "colLeft=Insert column left",
    "colRight=Insert column right",
    "colDel=Delete column",
    "|",
    "alignLeft=Align column left (:---)",
    "alignCenter=Center column (:---:)",
    "alignRight=Align column right (---:)",
    "|",
    "format=Tidy table (line up the pipes)",
    "Tab: next cell",
  ]);
});

test("each command button runs its command on the selection, and the editor keeps the focus", async () => {
  const cases = [
    // button, text, selection, text after
    ["bold", "a word b", [2, 6], "a **word** b"],
    ["italic", "a word b", [2, 6], "a *word* b"],
    ["strike", "a word b", [2, 6], "a ~~word~~ b"],
    ["code", "a word b", [2, 6], "a `word` b"],
    ["math", "a x^2 b", [2, 5], "a $x^2$ b"],
    ["quote", "one\ntwo", [0, 7], "> one\n> two"],
    ["ul", "one\ntwo", [0, 7], "- one\n- two"],
    ["ol", "one\ntwo", [0, 7], "1. one\n2. two"],
    ["task", "one\ntwo", [0, 7], "- [ ] one\n- [ ] two"],
    ["codeblock", "x = 1", [0, 5], "```\nx = 1\n```\n"],
    ["mathBlock", "a^2", [0, 3], "$$\na^2\n$$\n"],
    ["mermaid", "", [0, 0], "```mermaid\nflowchart LR\n  A --> B\n```\n"],
    ["hr", "above", [5, 5], "above\n\n---\n"],
  ];
  for (const [id, before, [from, to], after] of cases) {
    await mk(before, from, to);
    await page.click(btn(id));
    assert.equal(await text(), after, id);
    assert.equal(await editorFocused(), true, id + " leaves the focus in the editor");
    assert.equal(await pops(), 0);
  }

  // The database link reads the clipboard first.
  await mk("see here", 4, 8);
  h.clipboard = "[[R2 u3 v200000000]]";
  await page.click(btn("dblink"));
  await until(async () => (await text()) !== "see here", "the database link");
  assert.equal(await text(), "see [[R2 u3 v200000000 here]]");
  assert.ok(h.calls.some((c) => c.cmd === "shell:clipboard_read_text"));
  assert.equal(await editorFocused(), true);
});

test("the heading button: its label follows the cursor; the menu lists the levels with their keys and toggles the current one", async () => {
  await mk("## Title\nplain", 3);
  assert.equal(await page.textContent(btn("heading")), "H2");
  assert.equal(await page.getAttribute(btn("heading"), "class"), "md-btn md-heading on");
  await page.evaluate(() => window.ed.view.dispatch({ selection: { anchor: 12 } }));
  assert.equal(await page.textContent(btn("heading")), "H");
  assert.equal(await page.$eval(btn("heading"), (b) => b.classList.contains("on")), false);
  await page.evaluate(() => window.ed.view.dispatch({ selection: { anchor: 3 } }));

  await page.click(btn("heading"));
  assert.equal(await page.getAttribute(".md-pop-menu", "role"), "menu");
  const items = await page.$$eval(".md-pop-menu .md-item", (els) =>
    els.map((e) => [e.className, e.querySelector(".md-item-label").textContent, e.querySelector(".md-item-key").textContent]),
  );
  assert.deepEqual(items, [
    ["md-item md-h0", "Normal text", "Ctrl+0"],
    ["md-item md-h1", "Heading 1", "# · Ctrl+1"],
    ["md-item md-h2 on", "Heading 2", "## · Ctrl+2"],
    ["md-item md-h3", "Heading 3", "### · Ctrl+3"],
    ["md-item md-h4", "Heading 4", "#### · Ctrl+4"],
    ["md-item md-h5", "Heading 5", "##### · Ctrl+5"],
    ["md-item md-h6", "Heading 6", "###### · Ctrl+6"],
  ]);
  assert.equal(await page.evaluate(() => document.activeElement.className), "md-item md-h2 on", "the current level has the focus");
  await page.click(".md-pop-menu .md-h3");
  assert.equal(await text(), "### Title\nplain");
  assert.equal(await page.textContent(btn("heading")), "H3");
  assert.equal(await pops(), 0);
  assert.equal(await editorFocused(), true);

  await page.click(btn("heading"));
  await page.click(".md-pop-menu .md-h3");
  assert.equal(await text(), "Title\nplain", "choosing the current level gives normal text");
  assert.equal(await page.textContent(btn("heading")), "H");

  // The arrow keys walk the menu.
  await page.click(btn("heading"));
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  assert.equal(await text(), "## Title\nplain");
});

test("the link form: an address or a text selected, both fields empty, Enter and Insert, Mod-k while the bar is shown", async () => {
  // An address selected: it fills the address field; the text comes next.
  await mk("see https://example.org/x now", 4, 25);
  await page.click(btn("link"));
  assert.equal(await page.inputValue(".md-l-url"), "https://example.org/x");
  assert.equal(await page.inputValue(".md-l-text"), "");
  assert.equal(await page.getAttribute(".md-l-url", "placeholder"), "https://");
  assert.equal(await page.evaluate(() => document.activeElement.className), "md-l-text");
  await page.keyboard.type("Example");
  await page.keyboard.press("Enter");
  assert.equal(await text(), "see [Example](https://example.org/x) now");
  assert.equal(await pops(), 0);
  assert.equal(await editorFocused(), true);

  // Text selected: it fills the text field (line breaks as blanks); the
  // address comes next; Insert inserts.
  await mk("the\nword", 0, 8);
  await page.click(btn("link"));
  assert.equal(await page.inputValue(".md-l-text"), "the word");
  assert.equal(await page.inputValue(".md-l-url"), "");
  assert.equal(await page.evaluate(() => document.activeElement.className), "md-l-url");
  await page.keyboard.type(" example.org/a b ");
  await page.click(".md-pop-form .md-l-ok");
  assert.equal(await text(), "[the word](<example.org/a b>)");

  // A text without address gets the bare scheme.
  await mk("x", 1);
  await page.click(btn("link"));
  assert.equal(await page.evaluate(() => document.activeElement.className), "md-l-text");
  await page.keyboard.type("Label");
  await page.keyboard.press("Enter");
  assert.equal(await text(), "x[Label](https://)");

  // Both empty: Enter only closes.
  await mk("keep", 4);
  await page.click(btn("link"));
  await page.keyboard.press("Enter");
  assert.equal(await pops(), 0);
  assert.equal(await text(), "keep");
  assert.equal(await editorFocused(), true);

  // Mod-k opens the form while the bar is shown; a hidden bar leaves the
  // key to the editor's own link.
  await mk("word", 0, 4);
  await page.keyboard.press("Control+k");
  assert.equal(await page.inputValue(".md-pop-form .md-l-text"), "word");
  await page.keyboard.press("Escape");
  assert.equal(await pops(), 0);
  assert.equal(await editorFocused(), true);
  await page.evaluate(() => (window.tb.el.style.display = "none"));
  await page.keyboard.press("Control+k");
  assert.equal(await pops(), 0);
  assert.equal(await text(), "[word](https://)");
});

test("the image list: image names only, each once and sorted, inserted on a click", async () => {
  attach = {
    items: [
      { id: 1, name: "zebra.PNG", size: 1 },
      { id: 2, name: "notes.txt", size: 1 },
      { id: 3, name: "Ansicht.avif", size: 1 },
      { id: 4, name: "b.svg", size: 1 },
      { id: 5, name: "<img src=x onerror=alert(1)>.png", size: 1 },
    ],
    pending: [
      { name: "b.svg", size: 1, anchor: null },
      { name: "ämter.jpg", size: 1, anchor: null },
    ],
  };
  await mk("Picture: ", 9);
  await page.click(btn("image"));
  await page.waitForSelector(".md-pop-list .md-img");
  assert.deepEqual(h.calls.filter((c) => c.cmd === "attach_list").map((c) => c.args), [{ realm: 2, u: 7 }]);
  assert.equal(await page.textContent(".md-pop-list .md-hint"), "Click to insert – the image is found by its file name.");
  assert.deepEqual(await page.$$eval(".md-pop-list .md-img", (els) => els.map((e) => e.textContent)), [
    "<img src=x onerror=alert(1)>.png",
    "ämter.jpg",
    "Ansicht.avif",
    "b.svg",
    "zebra.PNG",
  ]);
  assert.equal(await page.locator(".md-pop-list img").count(), 0, "a name is text, never markup");
  assert.equal(await page.locator(".md-pop-list .md-img svg.icon").count(), 5);
  await page.locator(".md-pop-list .md-img", { hasText: /^Ansicht\.avif$/ }).click();
  assert.equal(await text(), "Picture: ![Ansicht](Ansicht.avif)");
  assert.equal(await pops(), 0);
  assert.equal(await editorFocused(), true);

  // None among the attachments.
  attach = { items: [{ id: 1, name: "a.pdf", size: 1 }], pending: [] };
  await page.click(btn("image"));
  await page.waitForSelector(".md-pop-list .md-msg:not(:text-is('Loading…'))");
  assert.equal(
    await page.textContent(".md-pop-list"),
    "This u-line has no image attachments yet. Attach images in the attachments window (paper clip in the workspace).",
  );
});

test("the image list without a position, with an error, and with a result that comes after it closed", async () => {
  await mk("x", 1);
  await page.evaluate(() => (window.pos = null));
  await page.click(btn("image"));
  assert.equal(await page.textContent(".md-pop-list"), "Open a cell first – images come from the attachments of its u-line.");
  assert.equal(h.calls.filter((c) => c.cmd === "attach_list").length, 0);
  await page.click(btn("image"));
  assert.equal(await pops(), 0);

  await page.evaluate(() => (window.pos = { realm: 2, u: 7 }));
  const error = { code: "NOT_AVAILABLE", key: "NOT_AVAILABLE.no_session", params: {}, message: "no session is open" };
  attach = new CommandError(error);
  await page.click(btn("image"));
  await page.waitForSelector(".md-pop-list .md-err");
  const shown = await page.evaluate((e) => window.texts.errorMessage(e), error);
  assert.ok(shown.length > 0);
  assert.equal(await page.textContent(".md-pop-list .md-err"), shown);
  await page.keyboard.press("Escape");

  // Two lists in turn, the first answer held back until the second list
  // is open: it must not fill the second list.
  const gates = [];
  attach = () =>
    new Promise((resolve) => {
      gates.push(resolve);
    });
  await page.click(btn("image"));
  await until(() => gates.length === 1, "the first call");
  assert.equal(await page.textContent(".md-pop-list"), "Loading…");
  await page.click(btn("image"));
  assert.equal(await pops(), 0);
  await page.click(btn("image"));
  await until(() => gates.length === 2, "the second call");
  gates[0]({ items: [{ id: 1, name: "late.png", size: 1 }], pending: [] });
  await sleep(200);
  assert.equal(await page.textContent(".md-pop-list"), "Loading…", "the late answer is dropped");
  gates[1]({ items: [{ id: 1, name: "fresh.png", size: 1 }], pending: [] });
  await page.waitForSelector(".md-pop-list .md-img");
  assert.deepEqual(await page.$$eval(".md-pop-list .md-img", (els) => els.map((e) => e.textContent)), ["fresh.png"]);
  assert.equal(await text(), "x");
});

test("the size grid: 8 × 8 cells, hover marks and names the size, a click inserts the table", async () => {
  await mk("Intro", 5);
  await page.click(btn("table"));
  assert.equal(await page.locator(".md-pop-grid .md-cell").count(), 64);
  assert.equal(await page.textContent(".md-pop-grid .md-grid-size"), "Choose size");
  await page.hover('.md-cell[data-c="3"][data-r="2"]');
  assert.equal(await page.textContent(".md-pop-grid .md-grid-size"), "3 columns × 2 rows");
  const marked = await page.$$eval(".md-cell.on", (els) => els.map((e) => e.dataset.c + "," + e.dataset.r).sort());
  assert.deepEqual(marked, ["1,1", "1,2", "2,1", "2,2", "3,1", "3,2"]);
  await page.mouse.move(1200, 700);
  assert.equal(await page.textContent(".md-pop-grid .md-grid-size"), "Choose size");
  assert.equal(await page.locator(".md-cell.on").count(), 0);

  await page.click('.md-cell[data-c="2"][data-r="3"]');
  assert.equal(
    await text(),
    "Intro\n\n| Column 1 | Column 2 |\n| -------- | -------- |\n|          |          |\n|          |          |\n",
  );
  assert.equal(await selected(), "Column 1");
  assert.equal(await pops(), 0);
  assert.equal(await editorFocused(), true);
});

test("the table row: shown only in a table of an editable editor; its operations and refusals", async () => {
  const table = "| A | B |\n| --- | --- |\n| 1 | 2 |";
  await mk("before\n\n" + table, 0);
  const shown = () => page.isVisible(".md-table");
  assert.equal(await shown(), false);
  await page.evaluate(() => window.ed.view.dispatch({ selection: { anchor: 10 } })); // in the header's A
  assert.equal(await shown(), true);

  await page.click('.md-table [data-op="rowBelow"]');
  assert.equal(await text(), "before\n\n| A   | B   |\n| --- | --- |\n|     |     |\n| 1   | 2   |");
  assert.equal(await editorFocused(), true);
  await page.click('.md-table [data-op="alignRight"]');
  assert.match(await text(), /\| --: \| --- \|/);
  await page.click('.md-table [data-op="colDel"]');
  assert.doesNotMatch(await text(), /\| *1 *\|/);
  const after = await text();

  // Refusals: the last column, the header row.
  await page.click('.md-table [data-op="colDel"]');
  await page.waitForSelector('.toast:text-is("The last column stays.")');
  assert.equal(await text(), after);
  await page.evaluate(() => window.ed.view.dispatch({ selection: { anchor: 10 } }));
  await page.click('.md-table [data-op="rowDel"]');
  await page.waitForSelector('.toast:text-is("The header row stays – every table needs one.")');
  assert.equal(await text(), after);

  await page.evaluate(() => window.ed.view.dispatch({ selection: { anchor: 0 } }));
  assert.equal(await shown(), false);
  await page.evaluate(() => window.ed.view.dispatch({ selection: { anchor: 10 } }));
  await page.evaluate(() => {
    window.ed.setReadOnly(true);
    window.tb.refresh();
  });
  assert.equal(await shown(), false, "hidden while read-only");
});

test("pop-ups: placed below their button inside the bar, marked open, closed by Escape, a press outside, another button or a second click", async () => {
  await mk("text", 4);
  const geometry = () =>
    page.evaluate(() => {
      const r = (e) => e.getBoundingClientRect();
      const pop = r(document.querySelector(".md-pop"));
      const b = r(document.querySelector(".md-btn.open"));
      const bar = r(document.querySelector(".md-bar"));
      return { pop: [pop.left, pop.top, pop.right], button: [b.left, b.bottom], bar: [bar.left, bar.right] };
    });
  await page.click(btn("heading"));
  let g = await geometry();
  assert.equal(g.pop[1], g.button[1] + 4);
  assert.equal(g.pop[0], g.button[0]);
  assert.equal(await page.getAttribute(btn("heading"), "aria-expanded"), "true");

  await page.keyboard.press("Escape");
  assert.equal(await pops(), 0);
  assert.equal(await page.$eval(btn("heading"), (b) => b.classList.contains("open")), false);
  assert.equal(await editorFocused(), true);

  await page.click(btn("table"));
  await page.click(".cm-content"); // a press outside
  assert.equal(await pops(), 0);

  await page.click(btn("table"));
  await page.click(btn("table")); // the second click
  assert.equal(await pops(), 0);
  assert.equal(await editorFocused(), true);

  await page.click(btn("link"));
  await page.click(btn("table")); // another button opens its own
  assert.equal(await page.locator(".md-pop").getAttribute("class"), "md-pop md-pop-grid");
  assert.equal(await page.locator(".md-btn.open").getAttribute("data-id"), "table");
  await page.click(btn("bold"));
  assert.equal(await pops(), 0);

  // A press on a button, held, leaves the focus in the editor.
  for (const sel of [btn("italic"), btn("heading"), '.md-table [data-op="format"]']) {
    await mk("| a |\n| --- |", 2);
    const box = await page.locator(sel).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    assert.equal(await editorFocused(), true, sel);
    await page.mouse.up();
    await page.keyboard.press("Escape");
  }

  // A bar ending soon after the image button: the list is pulled back to
  // stay 4 px inside.
  const left = await page.$eval(btn("image"), (b) => b.getBoundingClientRect().left);
  await mk("text", 4, 4, Math.round(left + 200));
  attach = { items: [], pending: [] };
  await page.click(btn("image"));
  g = await geometry();
  assert.ok(g.button[0] + (g.pop[2] - g.pop[0]) > g.bar[1] - 4, "the list would stick out");
  assert.equal(g.pop[2], g.bar[1] - 4);
  assert.ok(g.pop[0] >= g.bar[0] + 4);
});

test("read-only: the bar is disabled but for help, an open pop-up closes; help opens the cheat sheet even then", async () => {
  await mk("## Title", 3);
  await page.click(btn("heading"));
  await page.evaluate(() => {
    window.ed.setReadOnly(true);
    window.tb.refresh();
  });
  assert.equal(await pops(), 0);
  assert.equal(await page.$eval(".md-bar", (e) => e.classList.contains("disabled")), true);
  const enabled = await page.$$eval(".md-bar button", (els) => els.filter((e) => !e.disabled).map((e) => e.dataset.id));
  assert.deepEqual(enabled, ["help"]);
  await page.click(btn("bold"), { force: true });
  assert.equal(await text(), "## Title");
  assert.equal(await page.textContent(btn("heading")), "H2", "the label still follows the cursor");

  await page.click(btn("help"));
  await until(() => h.windows.has("mdhelp"), "the help window");
  const created = h.calls.filter((c) => c.cmd === "shell:window_create").map((c) => c.args.label);
  assert.deepEqual(created, ["mdhelp"]);
  await h.page("mdhelp").waitForSelector(".mdhelp-window");

  await page.evaluate(() => {
    window.ed.setReadOnly(false);
    window.tb.refresh();
  });
  assert.equal(await page.$eval(".md-bar", (e) => e.classList.contains("disabled")), false);
  assert.equal(await page.locator(".md-bar button:disabled").count(), 0);
});
