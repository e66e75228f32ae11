// Pipe tables in the Markdown editor: recognising the table at the cursor,
// lining it up, the table toolbar's operations, Tab and Shift-Tab from cell
// to cell, and inserting a new table of a size.

import { EditorSelection } from "@codemirror/state";
import { toast } from "../core/toast.js";
import { translate } from "../texts/texts.js";
import { insertBlock, lineTarget, viewEditable } from "./blocks.js";

// Recognition never looks further than this many lines from the cursor.
const REACH = 400;

// Code points shown two columns wide, as [first, last] pairs.
const WIDE = [
  [0x1100, 0x115f], [0x2e80, 0x303e], [0x3041, 0x33ff], [0x3400, 0x4dbf],
  [0x4e00, 0x9fff], [0xa000, 0xa4cf], [0xac00, 0xd7a3], [0xf900, 0xfaff],
  [0xfe30, 0xfe4f], [0xff00, 0xff60], [0xffe0, 0xffe6], [0x1f300, 0x1f64f],
  [0x1f900, 0x1f9ff], [0x20000, 0x3fffd],
];

function codePointWidth(cp) {
  if ((cp >= 0x300 && cp <= 0x36f) || (cp >= 0x200b && cp <= 0x200f) || cp === 0xfe0f) return 0;
  for (const [a, b] of WIDE) if (cp >= a && cp <= b) return 2;
  return 1;
}

// The columns a text takes in a monospace font.
export function displayWidth(text) {
  let w = 0;
  for (const ch of String(text)) {
    const cp = ch.codePointAt(0);
    w += cp < 0x300 ? 1 : codePointWidth(cp);
  }
  return w;
}

// Positions of the pipes that are not escaped by a backslash.
function pipes(text) {
  const at = [];
  for (let i = 0; i < text.length; i++) if (text[i] === "|" && (i === 0 || text[i - 1] !== "\\")) at.push(i);
  return at;
}

const hasPipe = (text) => pipes(text).length > 0;

function splitCells(line) {
  const t = line.trim();
  const cells = [];
  let start = 0;
  for (const p of pipes(t)) {
    cells.push(t.slice(start, p));
    start = p + 1;
  }
  cells.push(t.slice(start));
  if (t.startsWith("|")) cells.shift();
  const at = pipes(t);
  if (at.length && at[at.length - 1] === t.length - 1) cells.pop();
  return cells.map((c) => c.trim());
}

const DELIMITER_CELL = /^:?-+:?$/;

// A line of cells such as "--- | :-: | --:".
export function isDelimiterRow(line) {
  const cells = splitCells(line);
  return cells.length > 0 && cells.every((c) => DELIMITER_CELL.test(c.replace(/\s+/g, "")));
}

function alignOf(cell) {
  const c = cell.replace(/\s+/g, "");
  const start = c.startsWith(":");
  const end = c.length > 1 && c.endsWith(":");
  if (start && end) return "center";
  if (start) return "left";
  if (end) return "right";
  return "";
}

// A table from its lines: the header line, the delimiter line, the body.
// Every row is padded with empty cells to the widest row.
export function parseTable(lines) {
  const header = splitCells(lines[0] ?? "");
  const align = lines.length > 1 ? splitCells(lines[1]).map(alignOf) : [];
  const rows = lines.slice(2).map(splitCells);
  const n = rows.reduce((m, r) => Math.max(m, r.length), Math.max(1, header.length, align.length));
  const pad = (cells, fill) => [...cells, ...Array(n - cells.length).fill(fill)];
  return { header: pad(header, ""), align: pad(align, ""), rows: rows.map((r) => pad(r, "")) };
}

function columnWidths(table) {
  const widths = table.header.map((h) => Math.max(3, displayWidth(h)));
  for (const r of table.rows) {
    for (let i = 0; i < widths.length; i++) widths[i] = Math.max(widths[i], displayWidth(r[i] ?? ""));
  }
  return widths;
}

function padCell(text, width, align) {
  const gap = Math.max(0, width - displayWidth(text));
  let left = 0;
  if (align === "right") left = gap;
  else if (align === "center") left = Math.floor(gap / 2);
  return { text: " ".repeat(left) + text + " ".repeat(gap - left), lead: left };
}

function delimiterCell(width, align) {
  if (align === "left") return ":" + "-".repeat(width - 1);
  if (align === "right") return "-".repeat(width - 1) + ":";
  if (align === "center") return ":" + "-".repeat(width - 2) + ":";
  return "-".repeat(width);
}

// The formatted lines and, for the header and each body row, where each
// cell's text starts and ends within its line.
function layout(table) {
  const widths = columnWidths(table);
  const cells = [];
  const row = (values) => {
    let pos = 2;
    const spans = [];
    const parts = values.map((v, i) => {
      const p = padCell(v, widths[i], table.align[i]);
      spans.push({ from: pos + p.lead, to: pos + p.lead + v.length, pipe: pos - 2 });
      pos += p.text.length + 3;
      return p.text;
    });
    cells.push(spans);
    return "| " + parts.join(" | ") + " |";
  };
  const lines = [row(table.header)];
  lines.push("| " + widths.map((w, i) => delimiterCell(w, table.align[i])).join(" | ") + " |");
  for (const r of table.rows) lines.push(row(r));
  return { lines, cells };
}

// The table's lines with the pipes lined up.
export function formatTable(table) {
  return layout(table).lines;
}

// The table around the cursor: its first and last line number, the parsed
// table, the cursor's body row (-1 on the header and the delimiter line)
// and column; null when the cursor is not in a table.
export function tableAt(state) {
  const doc = state.doc;
  const head = state.selection.main.head;
  const line = doc.lineAt(head);
  if (!hasPipe(line.text)) return null;
  const inBlock = (n) => {
    const t = doc.line(n).text;
    return t.trim() !== "" && hasPipe(t);
  };
  let first = line.number;
  while (first > 1 && line.number - first < REACH && inBlock(first - 1)) first--;
  let last = line.number;
  while (last < doc.lines && last - line.number < REACH && inBlock(last + 1)) last++;
  let start = -1;
  for (let n = first; n < last; n++) {
    if (!isDelimiterRow(doc.line(n).text) && isDelimiterRow(doc.line(n + 1).text)) {
      start = n;
      break;
    }
  }
  if (start < 0 || line.number < start) return null;
  const lines = [];
  for (let n = start; n <= last; n++) lines.push(doc.line(n).text);
  const table = parseTable(lines);
  const before = line.text.slice(0, head - line.from);
  let col = pipes(before).length - (line.text.trimStart().startsWith("|") ? 1 : 0);
  col = Math.max(0, Math.min(col, table.header.length - 1));
  const row = line.number - start < 2 ? -1 : line.number - start - 2;
  return { fromLine: start, toLine: last, table, row, col };
}

// Writes the table formatted in place of the context's lines and selects
// the text of the cell (row -1: the header), or puts the cursor behind the
// pipe and blank that open an empty cell.
function rewrite(view, ctx, table, row, col) {
  const { lines, cells } = layout(table);
  const from = view.state.doc.line(ctx.fromLine).from;
  const to = view.state.doc.line(ctx.toLine).to;
  const lineIndex = row < 0 ? 0 : row + 2;
  let lineStart = from;
  for (let i = 0; i < lineIndex; i++) lineStart += lines[i].length + 1;
  const span = cells[row < 0 ? 0 : row + 1][col];
  const selection = span.from === span.to
    ? EditorSelection.cursor(lineStart + span.pipe + 2)
    : EditorSelection.range(lineStart + span.from, lineStart + span.to);
  view.dispatch({
    changes: { from, to, insert: lines.join("\n") },
    selection,
    scrollIntoView: true,
    userEvent: "input",
  });
  view.focus();
  return true;
}

const copyTable = (t) => ({ header: [...t.header], align: [...t.align], rows: t.rows.map((r) => [...r]) });
const emptyRow = (n) => Array(n).fill("");

const OPERATIONS = {
  rowAbove(t, row, col) {
    const at = Math.max(0, row);
    t.rows.splice(at, 0, emptyRow(t.header.length));
    return [at, col];
  },
  rowBelow(t, row, col) {
    const at = row + 1;
    t.rows.splice(at, 0, emptyRow(t.header.length));
    return [at, col];
  },
  rowDel(t, row, col) {
    if (row < 0) return "md.tb.rowDel.header";
    t.rows.splice(row, 1);
    return [t.rows.length ? Math.min(row, t.rows.length - 1) : -1, col];
  },
  colLeft(t, row, col) {
    insertColumn(t, col);
    return [row, col];
  },
  colRight(t, row, col) {
    insertColumn(t, col + 1);
    return [row, col + 1];
  },
  colDel(t, row, col) {
    if (t.header.length === 1) return "md.tb.colDel.last";
    for (const cells of [t.header, t.align, ...t.rows]) cells.splice(col, 1);
    return [row, Math.min(col, t.header.length - 1)];
  },
  alignLeft: (t, row, col) => align(t, row, col, "left"),
  alignCenter: (t, row, col) => align(t, row, col, "center"),
  alignRight: (t, row, col) => align(t, row, col, "right"),
  format: (t, row, col) => [row, col],
};

function insertColumn(t, at) {
  for (const cells of [t.header, t.align, ...t.rows]) cells.splice(at, 0, "");
}

function align(t, row, col, how) {
  t.align[col] = how;
  return [row, col];
}

// A table toolbar operation at the cursor. False outside a table and on a
// read-only editor; a refused deletion says why in a toast.
export function tableOperation(view, op) {
  if (!viewEditable(view) || !Object.hasOwn(OPERATIONS, op)) return false;
  const ctx = tableAt(view.state);
  if (!ctx) return false;
  const table = copyTable(ctx.table);
  const result = OPERATIONS[op](table, ctx.row, ctx.col);
  if (typeof result === "string") {
    toast(translate(result), "info");
    view.focus();
    return true;
  }
  return rewrite(view, ctx, table, result[0], result[1]);
}

// Tab: the next cell; behind the last cell of the last row a new row.
export function nextCell(view) {
  if (!viewEditable(view)) return false;
  const ctx = tableAt(view.state);
  if (!ctx) return false;
  const table = copyTable(ctx.table);
  let { row, col } = ctx;
  if (col < table.header.length - 1) {
    col++;
  } else {
    row++;
    col = 0;
    if (row >= table.rows.length) {
      table.rows.push(emptyRow(table.header.length));
      row = table.rows.length - 1;
    }
  }
  return rewrite(view, ctx, table, row, col);
}

// Shift-Tab: the previous cell; the header's first cell is the end.
export function prevCell(view) {
  if (!viewEditable(view)) return false;
  const ctx = tableAt(view.state);
  if (!ctx) return false;
  let { row, col } = ctx;
  if (col > 0) {
    col--;
  } else if (row >= 0) {
    row--;
    col = ctx.table.header.length - 1;
  }
  return rewrite(view, ctx, copyTable(ctx.table), row, col);
}

// A new table of cols columns and rows rows (the header row counted), its
// first header cell's text selected.
export function insertTable(view, cols, rows) {
  if (!viewEditable(view) || !Number.isInteger(cols) || !Number.isInteger(rows) || cols < 1 || rows < 1) return false;
  const header = Array.from({ length: cols }, (_, i) => translate("md.table.col", { n: i + 1 }));
  const table = { header, align: emptyRow(cols), rows: Array.from({ length: rows - 1 }, () => emptyRow(cols)) };
  const { lines, cells } = layout(table);
  const first = cells[0][0];
  return insertBlock(view, lineTarget(view.state), lines.join("\n"),
    (start) => EditorSelection.range(start + first.from, start + first.to));
}

// Tab and Shift-Tab move between cells inside a table and are left to the
// other bindings elsewhere.
export const tableKeymap = [
  { key: "Tab", run: nextCell },
  { key: "Shift-Tab", run: prevCell },
];
