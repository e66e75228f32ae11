// Spreadsheet data pasted into the Markdown editor becomes a pipe table:
// tab, semicolon or comma separated records (CSV quoting) that have the
// same number of fields. One undo turns it back into the pasted text.

import { isolateHistory } from "@codemirror/commands";
import { syntaxTree } from "@codemirror/language";
import { EditorView } from "@codemirror/view";
import { keyText } from "../core/keys.js";
import { toast } from "../core/toast.js";
import { translate } from "../texts/texts.js";
import { blockSeparators, viewEditable } from "./blocks.js";
import { formatTable, isDelimiterRow, tableAt } from "./tables.js";

// Longer texts are pasted as they are without being looked at.
const MAX_PASTE = 2000000;
// A ";" or "," field longer than this is prose, not a table cell.
const MAX_FIELD = 120;

// Records and their fields: a field that starts with a double quote runs to
// the closing quote ("" inside stands for one); CR LF, CR and LF end a
// record. Trailing records of blank fields are dropped.
export function splitRecords(text, sep) {
  const records = [];
  const n = text.length;
  // The end of an unquoted field: the separator or a line end.
  const stop = new RegExp("[\r\n" + sep.replace(/[\\\]^-]/g, "\\$&") + "]", "g");
  let fields = [];
  let i = 0;
  for (;;) {
    let field = "";
    if (text[i] === '"') {
      i++;
      for (;;) {
        const q = text.indexOf('"', i);
        if (q < 0) {
          field += text.slice(i);
          i = n;
          break;
        }
        field += text.slice(i, q);
        if (text[q + 1] === '"') {
          field += '"';
          i = q + 2;
        } else {
          i = q + 1;
          break;
        }
      }
    }
    stop.lastIndex = i;
    const m = stop.exec(text);
    const end = m ? m.index : n;
    field += text.slice(i, end);
    fields.push(field);
    if (end >= n) break;
    if (text[end] === sep) {
      i = end + 1;
      continue;
    }
    records.push(fields);
    fields = [];
    i = end + (text[end] === "\r" && text[end + 1] === "\n" ? 2 : 1);
    if (i >= n) break;
  }
  if (fields.length) records.push(fields);
  while (records.length && records[records.length - 1].every((f) => f.trim() === "")) records.pop();
  return records;
}

function fits(records, sep) {
  if (records.length < 2 || records[0].length < 2) return false;
  const n = records[0].length;
  if (!records.every((r) => r.length === n)) return false;
  if (sep === "\t") return true;
  return records.every((r) => r.every((f) => f.length <= MAX_FIELD && !/^\s/.test(f)));
}

const cell = (f) => f.replace(/\r\n|\r|\n/g, " ").replace(/\|/g, "\\|");

// The table a pasted text stands for (first record as header, no
// alignment), or null when it is better pasted as it is.
export function tableFromPaste(text) {
  const t = String(text);
  const trimmed = t.trim();
  if (!/[\r\n]/.test(trimmed)) return null;
  const second = trimmed.split(/\r\n|\r|\n/)[1];
  if (isDelimiterRow(second)) return null;
  for (const sep of t.includes("\t") ? ["\t"] : [";", ","]) {
    const records = splitRecords(t, sep);
    if (!fits(records, sep)) continue;
    const [header, ...rows] = records.map((r) => r.map(cell));
    return { header, align: header.map(() => ""), rows };
  }
  return null;
}

const CODE_BLOCKS = new Set(["FencedCode", "CodeBlock"]);

// Inside a code block, or strictly inside inline code.
function inCode(state, pos) {
  const tree = syntaxTree(state);
  for (const side of [-1, 1]) {
    for (let node = tree.resolveInner(pos, side); node; node = node.parent) {
      if (CODE_BLOCKS.has(node.name)) return true;
      if (node.name === "InlineCode" && node.from < pos && node.to > pos) return true;
    }
  }
  return false;
}

// Pastes the text as a table when it is one: first as it is, then, as an
// undo step of its own, replaced by the table. True when it did so.
export function pasteTableText(view, text) {
  if (!viewEditable(view) || typeof text !== "string" || text === "" || text.length > MAX_PASTE) return false;
  const state = view.state;
  const { from, to } = state.selection.main;
  if (tableAt(state) || inCode(state, from) || (to !== from && inCode(state, to))) return false;
  const table = tableFromPaste(text);
  if (!table) return false;
  // The document keeps its own line breaks: a pasted CR LF becomes one
  // character.
  const raw = state.toText(text);
  const end = from + raw.length;
  view.dispatch({
    changes: { from, to, insert: raw },
    selection: { anchor: end },
    scrollIntoView: true,
    userEvent: "input.paste",
  });
  const { before, after } = blockSeparators(view.state, from, end);
  const body = formatTable(table).join("\n");
  view.dispatch({
    changes: { from, to: end, insert: before + body + after },
    selection: { anchor: from + before.length + body.length },
    scrollIntoView: true,
    userEvent: "input.paste",
    annotations: isolateHistory.of("before"),
  });
  toast(translate("md.paste.table", {
    cols: table.header.length,
    rows: table.rows.length + 1,
    key: keyText("Mod-z"),
  }), "info", 6000);
  return true;
}

// The editor extension: a paste of table data becomes a table; everything
// else is left to the ordinary paste.
export function pasteAsTable() {
  return EditorView.domEventHandlers({
    paste(event, view) {
      const data = event.clipboardData;
      const text = data ? data.getData("text/plain") : "";
      if (!pasteTableText(view, text)) return false;
      event.preventDefault();
      return true;
    },
  });
}
