import { afterEach, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { fakeDocument } from "../core/fakedom.testutil.js";
import { fakeView } from "./fakeview.testutil.js";
import {
  headingLevel,
  insertCodeBlock,
  insertDbLink,
  insertDiagram,
  insertImage,
  insertLink,
  insertMathBlock,
  insertRule,
  linkCommand,
  setHeading,
  setLinkFormOpener,
  toggleBold,
  toggleCode,
  toggleItalic,
  toggleList,
  toggleMath,
  toggleQuote,
  toggleStrike,
} from "./commands.js";

// Texts mark the cursor with "‸" and a selection with "«…»".
function check(cases, name) {
  for (const [before, cmd, after] of cases) {
    const view = fakeView(before);
    assert.equal(cmd(view), true, `${name}: ${JSON.stringify(before)}`);
    assert.equal(view.text, after, `${name}: ${JSON.stringify(before)}`);
    assert.equal(view.focused, true);
    assert.ok(view.transactions.length === 1 && view.transactions[0].isUserEvent("input"), "one input step");
  }
}

test("inline marks on one line: added, removed as outer or inner runs, with white space trimmed", () => {
  check(
    [
      ["a «word» b", toggleBold, "a **«word»** b"],
      ["a **«word»** b", toggleBold, "a «word» b"],
      ["a «**word**» b", toggleBold, "a «word» b"],
      ["a ***«word»*** b", toggleItalic, "a **«word»** b"],
      ["a «***word***» b", toggleItalic, "a «**word**» b"],
      ["a **«word»** b", toggleItalic, "a ***«word»*** b"],
      ["a *«word»* b", toggleBold, "a ***«word»*** b"],
      ["a« word »b", toggleBold, "a **«word»** b"],
      ["a ‸ b", toggleBold, "a **‸** b"],
      ["a **‸** b", toggleBold, "a ‸ b"],
      ["«x»", toggleStrike, "~~«x»~~"],
      ["~~«x»~~", toggleStrike, "«x»"],
      ["~«x»~", toggleStrike, "~~~«x»~~~"],
      ["«x»", toggleCode, "`«x»`"],
      ["«`x`»", toggleCode, "«x»"],
      ["«a^2»", toggleMath, "$«a^2»$"],
      ["$«a^2»$", toggleMath, "«a^2»"],
    ],
    "inline",
  );
});

test("the look-around stops six characters from the selection", () => {
  // Seven stars would hold an italic mark; the six that are seen do not.
  check([["*******«x»*******", toggleItalic, "********«x»********"]], "far stars");
});

test("inline marks over several lines skip line prefixes and follow the first line's decision", () => {
  check(
    [
      // from the middle of one item into the next: the second line starts behind its marker
      ["- one «item\n- two» item", toggleBold, "- one «**item**\n- **two**» item"],
      ["«# Title\n> quoted\n1. first\n- [ ] task»", toggleBold, "«# **Title**\n> **quoted**\n1. **first**\n- [ ] **task**»"],
      ["«a\n\n  b  »", toggleItalic, "«*a*\n\n  *b*  »"],
      // the first line has the mark: removing; a line without it stays
      ["«**a**\nb\n**c**»", toggleBold, "«a\nb\nc»"],
      // the first line lacks it: adding; a line that has it stays
      ["«a\n**b**\nc»", toggleBold, "«**a**\n**b**\n**c**»"],
    ],
    "lines",
  );
});

test("heading levels 0 to 6, the same level again turns it off, on the lines of a command", () => {
  check(
    [
      ["Title‸", (v) => setHeading(v, 1), "# Title‸"],
      ["# Title‸", (v) => setHeading(v, 1), "Title‸"],
      ["# Title‸", (v) => setHeading(v, 2), "## Title‸"],
      ["###### Title‸", (v) => setHeading(v, 6), "Title‸"],
      ["###   Title‸", (v) => setHeading(v, 0), "Title‸"],
      ["Title‸", (v) => setHeading(v, 0), "Title‸"],
      ["#tag‸", (v) => setHeading(v, 3), "### #tag‸"],
      ["####### x‸", (v) => setHeading(v, 1), "# ####### x‸"],
      ["«a\n# b\nc»", (v) => setHeading(v, 1), "# «a\n# b\n# c»"],
      ["«# a\n# b»", (v) => setHeading(v, 1), "«a\nb»"],
      // a selection that ends at a line's very start leaves that line
      ["«a\nb\n»c", (v) => setHeading(v, 2), "## «a\n## b\n»c"],
    ],
    "heading",
  );
  for (const [text, level] of [["## x‸", 2], ["x‸", 0], ["#x‸", 0], ["######‸", 6]]) {
    assert.equal(headingLevel(fakeView(text).state), level, text);
  }
});

test("quote on and off, blank lines get a bare marker, indentation stays", () => {
  check(
    [
      ["«a\n\nb»", toggleQuote, "> «a\n>\n> b»"],
      ["«> a\n>\n> b»", toggleQuote, "«a\n\nb»"],
      ["  > x‸", toggleQuote, "  x‸"],
      ["«> a\nb»", toggleQuote, "> «> a\n> b»"],
      ["‸", toggleQuote, ">‸"],
    ],
    "quote",
  );
});

test("lists: kinds replace each other, the same kind is removed, numbers count per indentation", () => {
  check(
    [
      ["«a\n\nb»", (v) => toggleList(v, "ordered"), "1. «a\n\n2. b»"],
      ["«- a\n  - b\n- c»", (v) => toggleList(v, "ordered"), "«1. a\n  1. b\n2. c»"],
      ["«a\n  b\n    c\n  d\ne\n  f»", (v) => toggleList(v, "ordered"), "1. «a\n  1. b\n    1. c\n  2. d\n2. e\n  1. f»"],
      ["«1. a\n2) b»", (v) => toggleList(v, "ordered"), "«a\nb»"],
      ["«- [x] a\n* [ ] b»", (v) => toggleList(v, "task"), "«a\nb»"],
      ["«* a\n+ b»", (v) => toggleList(v, "task"), "«- [ ] a\n- [ ] b»"],
      ["«- [X] a\n3. b»", (v) => toggleList(v, "bullet"), "«- a\n- b»"],
      ["«-x»", (v) => toggleList(v, "bullet"), "- «-x»"],
      ["‸", (v) => toggleList(v, "bullet"), "- ‸"],
    ],
    "list",
  );
});

test("code block, display formula and diagram: target, separators and the selected inner text", () => {
  check(
    [
      ["abc‸", insertCodeBlock, "abc\n\n```\n‸\n```\n"],
      ["a\n‸\nb", insertCodeBlock, "a\n\n```\n‸\n```\n\nb"],
      ["‸", insertMathBlock, "$$\n‸\n$$\n"],
      ["x\n«a\nb»\ny", insertMathBlock, "x\n\n$$\n«a\nb»\n$$\n\ny"],
      ["  «a»  \nz", insertCodeBlock, "```\n«  a  »\n```\n\nz"],
      ["a «b» c", insertCodeBlock, "a \n\n```\n«b»\n```\n\n c"],
      ["‸", insertDiagram, "```mermaid\n«flowchart LR\n  A --> B»\n```\n"],
      ["a‸", insertRule, "a\n\n---‸\n"],
      ["a\n‸\nb", insertRule, "a\n\n---‸\n\nb"],
      ["«a\nb»", insertRule, "a\nb\n\n---‸\n"],
    ],
    "block",
  );
});

test("Mod-k: the toolbar's form when it opens, else the template with the address selected", () => {
  check(
    [
      ["see «docs» here", linkCommand, "see [docs](«https://») here"],
      ["«two\nlines»", linkCommand, "[two lines](«https://»)"],
      ["‸", linkCommand, "[text](«https://»)"],
    ],
    "link",
  );
  const view = fakeView("«docs»");
  let asked = 0;
  setLinkFormOpener(view, () => ++asked > 0);
  assert.equal(linkCommand(view), true);
  assert.equal(view.text, "«docs»", "the form takes over");
  setLinkFormOpener(view, () => false);
  assert.equal(linkCommand(view), true);
  assert.equal(view.text, "[docs](«https://»)", "a hidden toolbar leaves the template");
  assert.equal(asked, 1);
});

test("a link from the form replaces the range it opened on", () => {
  const cases = [
    ["Site", "https://x.org", "[Site](https://x.org)‸ b"],
    ["  ", "https://x.org", "[https://x.org](https://x.org)‸ b"],
    ["Doc", "my file.md", "[Doc](<my file.md>)‸ b"],
  ];
  for (const [label, address, want] of cases) {
    const view = fakeView("a‸ b");
    assert.equal(insertLink(view, { from: 0, to: 1 }, label, address), true);
    assert.equal(view.text, want);
  }
});

test("image references: alt from the selection or the name, angle brackets where the name needs them", () => {
  check(
    [
      ["‸", (v) => insertImage(v, "photo.png"), "![photo](photo.png)‸"],
      ["‸", (v) => insertImage(v, "My Photo.png"), "![My Photo](<My Photo.png>)‸"],
      ["‸", (v) => insertImage(v, "[draft] a.b.jpg"), "![draft a.b](<[draft] a.b.jpg>)‸"],
      ["‸", (v) => insertImage(v, "x(1).gif"), "![x(1)](<x(1).gif>)‸"],
      ["« An [old] view »", (v) => insertImage(v, "v.webp"), "![An old view](v.webp)‸"],
      ["‸", (v) => insertImage(v, ".avif"), "![.avif](.avif)‸"],
    ],
    "image",
  );
});

// ---- database links from the clipboard: the shell's channel and toasts ----

let clipboard;
let toasts;
const realTimeout = globalThis.setTimeout;
beforeEach(() => {
  clipboard = { value: null };
  toasts = [];
  globalThis.document = fakeDocument();
  globalThis.setTimeout = (fn, ms) => toasts.push(ms);
  globalThis.orvalinTestInvoke = async (text) => {
    const call = JSON.parse(text);
    assert.equal(call.cmd, "shell:clipboard_read_text");
    if (clipboard.error) return JSON.stringify({ ok: false, text: "no clipboard" });
    return JSON.stringify({ ok: true, value: clipboard.value });
  };
});
afterEach(() => {
  globalThis.setTimeout = realTimeout;
  delete globalThis.document;
  delete globalThis.orvalinTestInvoke;
});

const shown = () =>
  globalThis.document.body.children.flatMap((box) => box.children.map((t) => [t.className, t.textContent]));

test("the database link takes the copied address and the selection or the copied label", async () => {
  const cases = [
    ["R2 u3 v4", "go «There» now", "go [[R2 u3 v4 There]]‸ now"],
    [" r2, u3 · v4 ", "‸", "[[R2 u3 v4]]‸"],
    ["[[R7 u8 v9 Copied label]]", "‸", "[[R7 u8 v9 Copied label]]‸"],
    ["[[R7 u8 v9 Copied label]]", "«  »", "[[R7 u8 v9 Copied label]]‸"],
    ["[[R7 u8 v9 Copied]]", "«two\n  lines»", "[[R7 u8 v9 two lines]]‸"],
  ];
  for (const [clip, before, after] of cases) {
    clipboard.value = clip;
    const view = fakeView(before);
    assert.equal(await insertDbLink(view), true, clip);
    assert.equal(view.text, after, clip);
    assert.equal(view.focused, true);
  }
  assert.deepEqual(shown(), []);
});

test("no address on the clipboard or a label with a bracket: a toast, the text unchanged", async () => {
  const cases = [
    [{ value: "no address here" }, "x‸", "toast toast-info", /^The clipboard holds no DB address\./],
    [{ value: null }, "x‸", "toast toast-info", /^The clipboard holds no DB address\./],
    [{ value: "R0 u1 v1" }, "x‸", "toast toast-info", /^The clipboard holds no DB address\./],
    [{ error: true }, "x‸", "toast toast-info", /^The clipboard holds no DB address\./],
    [{ value: "R2 u3 v4" }, "«a]b»", "toast toast-error", /must not contain “]”/],
  ];
  for (const [clip, before, kind, text] of cases) {
    clipboard = clip;
    globalThis.document = fakeDocument();
    toasts = [];
    const view = fakeView(before);
    assert.equal(await insertDbLink(view), false);
    assert.equal(view.text, before);
    assert.equal(view.transactions.length, 0);
    assert.equal(view.focused, true);
    const [[cls, msg]] = shown();
    assert.equal(cls, kind);
    assert.match(msg, text);
    assert.deepEqual(toasts, [6000]);
  }
});

test("a read-only editor: every command does nothing and says false", async () => {
  clipboard.value = "R2 u3 v4";
  const commands = [
    toggleBold, toggleItalic, toggleStrike, toggleCode, toggleMath, toggleQuote,
    (v) => setHeading(v, 1), (v) => setHeading(v, 0),
    (v) => toggleList(v, "bullet"), (v) => toggleList(v, "ordered"), (v) => toggleList(v, "task"),
    insertCodeBlock, insertMathBlock, insertDiagram, insertRule, linkCommand,
    (v) => insertLink(v, { from: 0, to: 1 }, "a", "https://x"), (v) => insertImage(v, "a.png"), insertDbLink,
  ];
  for (const flags of [{ readOnly: true }, { editable: false }]) {
    for (const cmd of commands) {
      const view = fakeView("# «a word»", flags);
      assert.equal(await cmd(view), false);
      assert.equal(view.transactions.length, 0);
      assert.equal(view.text, "# «a word»");
    }
  }
  assert.deepEqual(shown(), []);
});
