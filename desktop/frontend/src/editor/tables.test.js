import assert from "node:assert/strict";
import { afterEach, beforeEach, test } from "node:test";
import { EditorState } from "@codemirror/state";
import { keymap } from "@codemirror/view";
import { fakeDocument } from "../core/fakedom.testutil.js";
import { fakeView, stateOf } from "./fakeview.testutil.js";
import {
  displayWidth, formatTable, insertTable, nextCell, parseTable, prevCell, tableAt, tableKeymap, tableOperation,
} from "./tables.js";

let doc;
const realSetTimeout = globalThis.setTimeout;
beforeEach(() => {
  doc = fakeDocument();
  globalThis.document = doc;
  globalThis.setTimeout = () => 0;
});
afterEach(() => {
  globalThis.setTimeout = realSetTimeout;
  delete globalThis.document;
});
const toasts = () => {
  const box = doc.body.children.find((c) => c.className === "toasts");
  return box ? box.children.map((c) => [c.className, c.textContent]) : [];
};

test("display width: wide East Asian characters count two, marks and joiners none", () => {
  const cases = [
    ["abc", 3],
    ["", 0],
    ["日本語", 6],
    ["한국", 4],
    ["ｶﾅ", 2], // half-width katakana stay narrow
    ["ＡＢ", 4],
    ["e\u0301", 1],
    ["a\u200bb\u200d", 2],
    ["❤\ufe0f", 1],
    ["😀🤖", 4],
    ["🚀", 1], // outside the wide pictograph blocks
    ["𠀀", 2],
    ["a\\|b", 4], // an escaped pipe is two characters
  ];
  for (const [text, w] of cases) assert.equal(displayWidth(text), w, text);
});

test("parsing: cells, alignment row, escaped pipes, padding to the widest row", () => {
  const cases = [
    [["| a | b |", "|---|---|", "| 1 | 2 |"], { header: ["a", "b"], align: ["", ""], rows: [["1", "2"]] }],
    [["a | b", ":-- | --:", "1 | 2"], { header: ["a", "b"], align: ["left", "right"], rows: [["1", "2"]] }],
    [["|a|b|c|", "| :-: | - |: - :|"], { header: ["a", "b", "c"], align: ["center", "", "center"], rows: [] }],
    [["| x \\| y | z |", "|---|---|", "| \\| | |"], { header: ["x \\| y", "z"], align: ["", ""], rows: [["\\|", ""]] }],
    [["| a |", "|---|", "| 1 | 2 | 3", "|"], { header: ["a", "", ""], align: ["", "", ""], rows: [["1", "2", "3"], ["", "", ""]] }],
  ];
  for (const [lines, want] of cases) assert.deepEqual(parseTable(lines), want, lines.join("\n"));
});

test("formatting lines up the pipes by display width and alignment", () => {
  const table = {
    header: ["Name", "日本", "n", "mid"],
    align: ["left", "", "right", "center"],
    rows: [["a\\|b", "x", "12345", "ab"], ["", "漢字かな", "", "abcdefg"]],
  };
  assert.deepEqual(formatTable(table), [
    "| Name | 日本     |     n |   mid   |",
    "| :--- | -------- | ----: | :-----: |",
    "| a\\|b | x        | 12345 |   ab    |",
    "|      | 漢字かな |       | abcdefg |",
  ]);
  // Formatting what it wrote changes nothing.
  const lines = formatTable(table);
  assert.deepEqual(formatTable(parseTable(lines)), lines);
  // Columns are at least three wide.
  assert.deepEqual(formatTable({ header: ["a"], align: ["center"], rows: [] }), ["|  a  |", "| :-: |"]);
});

const TABLE = "| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |";

test("the table at the cursor: its lines, row and column", () => {
  const at = (text) => {
    const ctx = tableAt(stateOf(text));
    return ctx && [ctx.fromLine, ctx.toLine, ctx.row, ctx.col];
  };
  const cases = [
    ["| a‸ | b |\n|---|:-:|\n| 1 | 2 |", [1, 3, -1, 0]],
    ["| a | b‸ |\n|---|:-:|\n| 1 | 2 |", [1, 3, -1, 1]],
    ["‸| a | b |\n|---|:-:|", [1, 2, -1, 0]],
    ["| a | b |\n|---|:-‸:|\n| 1 | 2 |", [1, 3, -1, 1]],
    ["| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |‸", [1, 4, 1, 1]],
    ["a | b\n--- | ---\n1 | 2‸", [1, 3, 0, 1]],
    ["| a | b |\n|---|---|\n| 1 | 2 | ‸", [1, 3, 0, 1]], // column at most the last header column
    ["| a | b |\n|---|---|\n| 1 | 2 | 3 | 4‸", [1, 3, 0, 3]], // the rows are padded to the widest
    ["intro\n\n| a | b |\n|---|---|\n| 1‸ | 2 |\n\nafter", [3, 5, 0, 0]],
    ["x | y\n| a | b |\n|---|---|\n| 1‸ |", [2, 4, 0, 0]], // the block starts above the header
    ["x | ‸y\n| a | b |\n|---|---|", null], // above the header
    ["| a | b |\n| 1‸ | 2 |", null], // no delimiter row
    ["| a | b |\n|---|---|\n\n| 1‸ | 2 |", null], // a blank line ends the table
    ["| a | b |\n|---|---|\ntext‸", null],
    ["a \\| b‸\n---|---", null], // only escaped pipes
    ["| a \\| b‸ | c |\n|---|---|", [1, 2, -1, 0]],
  ];
  for (const [text, want] of cases) assert.deepEqual(at(text), want, text);
});

test("recognition looks no further than 400 lines from the cursor", () => {
  const body = Array(450).fill("| x | y |");
  const far = stateOf(["| a | b |", "|---|---|", ...body.slice(0, 420), "| here‸ | y |"].join("\n"));
  assert.equal(tableAt(far), null);
  const near = tableAt(stateOf(["| a | b |", "|---|---|", ...body.slice(0, 397), "| here‸ | y |", ...body].join("\n")));
  assert.deepEqual([near.fromLine, near.toLine, near.row], [1, 800, 397]);
});

test("table operations rewrite the table and select the target cell", () => {
  const cases = [
    ["rowAbove", "| a | b |\n|---|---|\n| 1 | 2‸ |", "| a   | b   |\n| --- | --- |\n|     | ‸    |\n| 1   | 2   |"],
    ["rowAbove", "| a‸ | b |\n|---|---|\n| 1 | 2 |", "| a   | b   |\n| --- | --- |\n| ‸    |     |\n| 1   | 2   |"],
    ["rowBelow", "| a | b |\n|---|---|\n| 1 | 2‸ |\n| 3 | 4 |", "| a   | b   |\n| --- | --- |\n| 1   | 2   |\n|     | ‸    |\n| 3   | 4   |"],
    ["rowBelow", "| a‸ | b |\n|---|---|\n| 1 | 2 |", "| a   | b   |\n| --- | --- |\n| ‸    |     |\n| 1   | 2   |"],
    ["rowDel", "| a | b |\n|---|---|\n| 1 | 2‸ |\n| 3 | 4 |", "| a   | b   |\n| --- | --- |\n| 3   | «4»   |"],
    ["rowDel", "| a | b |\n|---|---|\n| 1 | 2 |\n| 3‸ | 4 |", "| a   | b   |\n| --- | --- |\n| «1»   | 2   |"],
    ["rowDel", "| a | b |\n|---|---|\n| 1 | 2‸ |", "| a   | «b»   |\n| --- | --- |"],
    ["colLeft", "| a | b |\n|:-:|---|\n| 1‸ | 2 |", "|     |  a  | b   |\n| --- | :-: | --- |\n| ‸    |  1  | 2   |"],
    ["colRight", "| a | b |\n|---|--:|\n| 1 | 2‸ |", "| a   |   b |     |\n| --- | --: | --- |\n| 1   |   2 | ‸    |"],
    ["colDel", "| a | b |\n|---|---|\n| 1 | 2‸ |", "| a   |\n| --- |\n| «1»   |"],
    ["colDel", "| a | b | c |\n|---|---|---|\n| 1‸ | 2 | 3 |", "| b   | c   |\n| --- | --- |\n| «2»   | 3   |"],
    ["alignLeft", "| a | b |\n|---|---|\n| 1 | 2‸ |", "| a   | b   |\n| --- | :-- |\n| 1   | «2»   |"],
    ["alignCenter", "| a | bb |\n|---|---|\n| 1 | 2‸ |", "| a   | bb  |\n| --- | :-: |\n| 1   |  «2»  |"],
    ["alignRight", "| a | b‸ |\n|---|---|", "| a   |   «b» |\n| --- | --: |"],
    ["format", "|a|b|\n|-|-|\n|日本語‸||", "| a      | b   |\n| ------ | --- |\n| «日本語» |     |"],
    ["format", "x\n|a|b|\n|-|-|\n|1|2‸|\ny", "x\n| a   | b   |\n| --- | --- |\n| 1   | «2»   |\ny"],
  ];
  for (const [op, before, after] of cases) {
    const view = fakeView(before);
    assert.equal(tableOperation(view, op), true, op + ": " + before);
    assert.equal(view.text, after, op + ": " + before);
    assert.equal(view.transactions.length, 1);
    assert.equal(view.focused, true);
  }
  assert.deepEqual(toasts(), []);
});

test("the header row and the last column are not deleted; outside a table nothing happens", () => {
  for (const [op, text, key] of [
    ["rowDel", "| a‸ | b |\n|---|---|\n| 1 | 2 |", "The header row stays – every table needs one."],
    ["rowDel", "| a | b |\n|--‸-|---|\n| 1 | 2 |", "The header row stays – every table needs one."],
    ["colDel", "| a |\n|---|\n| 1‸ |", "The last column stays."],
  ]) {
    doc = fakeDocument();
    globalThis.document = doc;
    const view = fakeView(text);
    assert.equal(tableOperation(view, op), true);
    assert.equal(view.text, text);
    assert.equal(view.transactions.length, 0);
    assert.deepEqual(toasts(), [["toast toast-info", key]]);
  }
  doc = fakeDocument();
  globalThis.document = doc;
  for (const [text, opts] of [
    ["plain‸ text", {}],
    ["| a‸ | b |\n|---|---|", { readOnly: true }],
    ["| a‸ | b |\n|---|---|", { editable: false }],
  ]) {
    for (const op of ["rowAbove", "rowDel", "colDel", "alignLeft", "format"]) {
      const view = fakeView(text, opts);
      assert.equal(tableOperation(view, op), false, op + ": " + text);
      assert.equal(view.transactions.length, 0);
    }
  }
  assert.equal(tableOperation(fakeView("| a‸ | b |\n|---|---|"), "constructor"), false);
  assert.deepEqual(toasts(), []);
});

test("Tab and Shift-Tab walk the cells, append a row at the end and stop at the header's first cell", () => {
  const T = (a, b, c, d) => `| a   | b   |\n| --- | --- |\n| ${a} | ${b} |\n| ${c} | ${d} |`;
  const cases = [
    // [command, before, after]
    [nextCell, "| a‸ | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |", "| a   | «b»   |\n| --- | --- |\n| 1   | 2   |\n| 3   | 4   |"],
    [nextCell, "| a | b‸ |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |", T("«1»  ", "2  ", "3  ", "4  ")],
    [nextCell, "| a | b |\n|---|---|\n| 1 | 2‸ |\n| 3 | 4 |", T("1  ", "2  ", "«3»  ", "4  ")],
    [nextCell, "| a | b |\n|-‸--|---|\n| 1 | 2 |\n| 3 | 4 |", "| a   | «b»   |\n| --- | --- |\n| 1   | 2   |\n| 3   | 4   |"],
    [nextCell, "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4‸ |", T("1  ", "2  ", "3  ", "4  ") + "\n| ‸    |     |"],
    [nextCell, "| a | b‸ |\n|---|---|", "| a   | b   |\n| --- | --- |\n| ‸    |     |"],
    [prevCell, "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4‸ |", T("1  ", "2  ", "«3»  ", "4  ")],
    [prevCell, "| a | b |\n|---|---|\n| 1 | 2 |\n| 3‸ | 4 |", T("1  ", "«2»  ", "3  ", "4  ")],
    [prevCell, "| a | b |\n|---|---|\n| 1‸ | 2 |\n| 3 | 4 |", "| a   | «b»   |\n| --- | --- |\n| 1   | 2   |\n| 3   | 4   |"],
    [prevCell, "| a‸ | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |", "| «a»   | b   |\n| --- | --- |\n| 1   | 2   |\n| 3   | 4   |"],
    [prevCell, "| a | b |\n|---|---|\n| | x‸ |", "| a   | b   |\n| --- | --- |\n| ‸    | x   |"],
  ];
  for (const [cmd, before, after] of cases) {
    const view = fakeView(before);
    assert.equal(cmd(view), true, before);
    assert.equal(view.text, after, cmd.name + ": " + before);
  }
  for (const cmd of [nextCell, prevCell]) {
    assert.equal(cmd(fakeView("no table‸")), false);
    assert.equal(cmd(fakeView("| a‸ | b |\n|---|---|", { readOnly: true })), false);
  }
});

test("walking with Tab from the header's first cell to the appended row", () => {
  const view = fakeView("| Name | Qty‸ |\n|:--|--:|\n| 日本 | 1 |");
  const seen = [];
  for (let i = 0; i < 4; i++) {
    nextCell(view);
    seen.push(view.state.sliceDoc(view.state.selection.main.from, view.state.selection.main.to));
  }
  assert.deepEqual(seen, ["日本", "1", "", ""]);
  assert.equal(view.state.doc.toString(), "| Name | Qty |\n| :--- | --: |\n| 日本 |   1 |\n|      |     |");
  assert.equal(tableAt(view.state).row, 1);
  assert.equal(tableAt(view.state).col, 1);
});

test("the key bindings reach the cell commands only for Tab and Shift-Tab", () => {
  assert.deepEqual(tableKeymap.map((b) => b.key), ["Tab", "Shift-Tab"]);
  assert.equal(tableKeymap[0].run, nextCell);
  assert.equal(tableKeymap[1].run, prevCell);
  // They can be installed as a key map.
  EditorState.create({ extensions: keymap.of(tableKeymap) });
});

test("a new table of a size with block separators, the first header cell selected", () => {
  const cases = [
    ["text‸", 3, 2, "text\n\n| «Column 1» | Column 2 | Column 3 |\n| -------- | -------- | -------- |\n|          |          |          |\n"],
    ["a\n‸\nb", 1, 1, "a\n\n| «Column 1» |\n| -------- |\n\nb"],
    ["‸", 2, 3, "| «Column 1» | Column 2 |\n| -------- | -------- |\n|          |          |\n|          |          |\n"],
  ];
  for (const [before, cols, rows, after] of cases) {
    const view = fakeView(before);
    assert.equal(insertTable(view, cols, rows), true);
    assert.equal(view.text, after);
    assert.equal(view.transactions.length, 1);
  }
  for (const [cols, rows] of [[0, 2], [2, 0], [1.5, 2], [NaN, 1]]) assert.equal(insertTable(fakeView("‸"), cols, rows), false);
  assert.equal(insertTable(fakeView("‸", { readOnly: true }), 2, 2), false);
});
