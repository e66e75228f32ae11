import assert from "node:assert/strict";
import { test } from "node:test";
import { EditorSelection } from "@codemirror/state";
import { blockSeparators, blockTarget, insertBlock, lineTarget } from "./blocks.js";
import { fakeView, stateOf } from "./fakeview.testutil.js";

// A code block as the block commands build it: the target's text inside the
// fences, selected.
function codeBlock(view) {
  const target = blockTarget(view.state);
  const inner = view.state.sliceDoc(target.from, target.to);
  const body = "```\n" + inner + "\n```";
  return insertBlock(view, target, body, (start) => EditorSelection.range(start + 4, start + 4 + inner.length));
}

test("code block insertion: target, separators and the selected inner text", () => {
  const cases = [
    // cursor on a line with text: behind it, a blank line before
    ["para‸", "para\n\n```\n‸\n```\n"],
    ["pa‸ra\nnext", "para\n\n```\n‸\n```\n\nnext"],
    // a blank line between two paragraphs is replaced
    ["one\n‸\ntwo", "one\n\n```\n‸\n```\n\ntwo"],
    ["‸", "```\n‸\n```\n"],
    ["‸\n\nbelow", "```\n‸\n```\n\nbelow"],
    // whole lines, also with white space around the selection
    ["a\n«x = 1\ny = 2»\nb", "a\n\n```\n«x = 1\ny = 2»\n```\n\nb"],
    ["a\n  «x = 1»  \nb", "a\n\n```\n«  x = 1  »\n```\n\nb"],
    // a selection that ends at the next line's start takes the lines before
    ["«x\ny\n»z", "```\n«x\ny»\n```\n\nz"],
    // part of a line: taken exactly, blank lines on the sides with text
    ["say «hi» there", "say \n\n```\n«hi»\n```\n\n there"],
    ["«say» there\nnext", "```\n«say»\n```\n\n there\nnext"],
  ];
  for (const [before, after] of cases) {
    const view = fakeView(before);
    assert.equal(codeBlock(view), true, before);
    assert.equal(view.text, after, before);
    assert.equal(view.transactions.length, 1, before);
    assert.equal(view.transactions[0].isUserEvent("input"), true);
    assert.equal(view.transactions[0].scrollIntoView, true);
    assert.equal(view.focused, true);
  }
});

test("the line target ends the line where the selection ends, or takes it when blank", () => {
  const cases = [
    ["ab‸c", [3, 3]],
    ["«a\nbc»d\n", [5, 5]],
    ["x\n  ‸ \ny", [2, 5]],
    ["x\n‸", [2, 2]],
  ];
  for (const [text, [from, to]] of cases) assert.deepEqual(lineTarget(stateOf(text)), { from, to }, text);
});

test("separators look at the target's own line first, then the neighbouring lines", () => {
  const s = stateOf("ab\n\ncd\nef");
  const sep = (from, to) => blockSeparators(s, from, to);
  assert.deepEqual(sep(2, 2), { before: "\n\n", after: "" }); // end of "ab", next line blank
  assert.deepEqual(sep(3, 3), { before: "\n", after: "\n" }); // the blank line
  assert.deepEqual(sep(4, 4), { before: "", after: "\n\n" }); // start of "cd"
  assert.deepEqual(sep(7, 9), { before: "\n", after: "\n" }); // all of "ef", the last line
  assert.deepEqual(sep(0, 2), { before: "", after: "" }); // all of "ab", blank line below
});

test("a read-only or not editable editor gets no block", () => {
  for (const opts of [{ readOnly: true }, { editable: false }]) {
    const view = fakeView("para‸", opts);
    assert.equal(codeBlock(view), false);
    assert.equal(view.text, "para‸");
    assert.equal(view.transactions.length, 0);
  }
});

test("without a selection function the cursor goes behind the block", () => {
  const view = fakeView("text‸\nmore");
  insertBlock(view, lineTarget(view.state), "---");
  assert.equal(view.text, "text\n\n---‸\n\nmore");
});
