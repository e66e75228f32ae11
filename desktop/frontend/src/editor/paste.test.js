import assert from "node:assert/strict";
import { afterEach, beforeEach, test } from "node:test";
import { history, undo } from "@codemirror/commands";
import { markdown } from "@codemirror/lang-markdown";
import { EditorState, Transaction } from "@codemirror/state";
import { fakeDocument } from "../core/fakedom.testutil.js";
import { marked, stateOf } from "./fakeview.testutil.js";
import { pasteAsTable, pasteTableText, splitRecords, tableFromPaste } from "./paste.js";

let doc;
const realSetTimeout = globalThis.setTimeout;
let timers;
beforeEach(() => {
  doc = fakeDocument();
  globalThis.document = doc;
  timers = [];
  globalThis.setTimeout = (fn, ms) => timers.push(ms);
});
afterEach(() => {
  globalThis.setTimeout = realSetTimeout;
  delete globalThis.document;
});
const toasts = () => {
  const box = doc.body.children.find((c) => c.className === "toasts");
  return box ? box.children.map((c) => [c.className, c.textContent]) : [];
};

test("records split like CSV", () => {
  const cases = [
    ["a,b\nc,d", ",", [["a", "b"], ["c", "d"]]],
    ["a,b\r\nc,d\rno\n", ",", [["a", "b"], ["c", "d"], ["no"]]],
    ['"x, y",z', ",", [["x, y", "z"]]],
    ['"say ""hi""",b', ",", [['say "hi"', "b"]]],
    ['"two\r\nlines",b\nc,d', ",", [["two\r\nlines", "b"], ["c", "d"]]],
    ['a"b,c"', ",", [['a"b', 'c"']]], // a quote inside a field is text
    ['"open,to the end', ",", [["open,to the end"]]],
    ['"",x', ",", [["", "x"]]],
    ['"",\n,', ",", []], // blank fields only
    ["a;b,c", ";", [["a", "b,c"]]],
    ["a\tb\n\t\n \t \n\n", "\t", [["a", "b"]]], // trailing blank records dropped
    ["\n\na,b", ",", [[""], [""], ["a", "b"]]],
    ["", ",", []],
  ];
  for (const [text, sep, want] of cases) assert.deepEqual(splitRecords(text, sep), want, JSON.stringify(text));
});

test("which pasted texts are tables", () => {
  const t = (header, ...rows) => ({ header, align: header.map(() => ""), rows });
  const cases = [
    ["a\tb\n1\t2", t(["a", "b"], ["1", "2"])],
    ["a\t b \n1\t\n", t(["a", " b "], ["1", ""])], // tabs allow blanks and empty fields
    ["a;b\n1;2,5", t(["a", "b"], ["1", "2,5"])], // ";" before ","
    ["a,b\n1,2\n", t(["a", "b"], ["1", "2"])],
    ['name,note\n"Doe, J.","say ""hi"""', t(["name", "note"], ["Doe, J.", 'say "hi"'])],
    ['a,b\n"x\ny",z|w', t(["a", "b"], ["x y", "z\\|w"])],
    ["a,b\n1,2\n\n\n", t(["a", "b"], ["1", "2"])],
    ["a,b", null], // one line
    ["a,b\n\n", null],
    ["a, b\n1, 2", null], // a blank after a comma: prose
    ["a;b\n1; 2", null],
    ["a,b\n1,2,3", null], // unequal records
    ["a\nb", null], // one field
    ["a\tb\n---\t---\n1\t2", null], // a delimiter row: a Markdown table
    ["a,b\n:--\n1,2", null],
    ["| a | b |\n|---|---|", null],
    ["a\tb\n1,2", null], // a tab rules out the other separators
    ["a,b\n" + "x".repeat(121) + ",y", null],
    ["a,b\n" + "x".repeat(120) + ",y", t(["a", "b"], ["x".repeat(120), "y"])],
    ["a\tb\n" + "x".repeat(500) + "\ty", t(["a", "b"], ["x".repeat(500), "y"])],
  ];
  for (const [text, want] of cases) assert.deepEqual(tableFromPaste(text), want, JSON.stringify(text));
});

// A view with the Markdown syntax tree and the undo history.
function view(text, extra = []) {
  const state = stateOf(text, [markdown(), history(), ...extra]);
  const v = {
    state,
    dispatch: (tr) => {
      v.state = tr instanceof Transaction ? tr.state : v.state.update(tr).state;
    },
    focus() {},
  };
  return v;
}

test("a pasted table replaces the pasted text in a second undo step", () => {
  const v = view("Intro‸");
  assert.equal(pasteTableText(v, "a,b\n1,2"), true);
  assert.equal(marked(v.state), "Intro\n\n| a   | b   |\n| --- | --- |\n| 1   | 2   |‸\n");
  assert.deepEqual(toasts(), [["toast toast-info", "Pasted as a table (2 × 2). Ctrl+Z turns it back into plain text."]]);
  assert.deepEqual(timers, [6000]);
  undo(v);
  assert.equal(v.state.doc.toString(), "Intro" + "a,b\n1,2");
  undo(v);
  assert.equal(v.state.doc.toString(), "Intro");
});

test("the table replaces a selection and keeps apart from the text around it", () => {
  const cases = [
    ["one\n«old»\ntwo", "x\ty\n1\t2\n", "one\n\n| x   | y   |\n| --- | --- |\n| 1   | 2   |‸\n\ntwo"],
    ["‸", "x;y\n1;2", "| x   | y   |\n| --- | --- |\n| 1   | 2   |‸\n"],
    ["‸\nafter", "x;y\r\n1;2\r\n", "| x   | y   |\n| --- | --- |\n| 1   | 2   |‸\n\nafter"],
    ["say ‸ now", "x,y\n1,2", "say \n\n| x   | y   |\n| --- | --- |\n| 1   | 2   |‸\n\n now"],
  ];
  for (const [before, text, after] of cases) {
    const v = view(before);
    assert.equal(pasteTableText(v, text), true);
    assert.equal(marked(v.state), after);
  }
});

test("the ordinary paste stays in tables, code, read-only editors and for long texts", () => {
  const data = "a,b\n1,2";
  const cases = [
    ["| x‸ | y |\n|---|---|", data],
    ["```\ncode‸\n```", data],
    ["```\n‸", data], // an open fence
    ["    indented‸ code", data],
    ["text `co‸de` text", data],
    ["plain‸", ""],
    ["plain‸", "a,b\n" + "1,2\n".repeat(500000) + "x"], // 2,000,004 characters
  ];
  for (const [before, text] of cases) {
    const v = view(before);
    assert.equal(pasteTableText(v, text), false, before);
    assert.equal(marked(v.state), before);
  }
  for (const ro of [EditorState.readOnly.of(true)]) {
    const v = view("plain‸", [ro]);
    assert.equal(pasteTableText(v, data), false);
  }
  // Right behind inline code the paste converts.
  assert.equal(pasteTableText(view("`code`‸"), data), true);
  // The largest text looked at.
  const big = "a\tb\n" + "x\ty\n".repeat(499999);
  assert.equal(big.length, 2000000);
  assert.equal(pasteTableText(view("‸"), big), true);
  assert.equal(toasts().length, 2);
});

test("the extension is an editor extension", () => {
  EditorState.create({ extensions: pasteAsTable() });
});
