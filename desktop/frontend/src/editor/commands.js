// The Markdown editing commands behind the keys and the toolbar. Each takes
// the editor view, does nothing and returns false on a read-only editor,
// and leaves the editor focused.

import { EditorSelection } from "@codemirror/state";
import { readClipboardText } from "../core/shell.js";
import { toast } from "../core/toast.js";
import { translate } from "../texts/texts.js";
import { blockTarget, insertBlock, lineTarget, viewEditable as canEdit } from "./blocks.js";
import { formatLink, parseAddressInput } from "./dblinks.js";

const LOOK_AROUND = 6;
const TOAST_MS = 6000;
const WEB_PREFIX = "https://";

function run(view, spec) {
  view.dispatch(view.state.update({ ...spec, scrollIntoView: true, userEvent: "input" }));
}

// ---- inline marks ----

const isSpace = (ch) => /\s/.test(ch);

function holds(c, w, count) {
  if (c === "*" && w === 1) return count % 2 === 1;
  if (c === "*" && w === 2) return count >= 2;
  return count >= w;
}

function runAtStart(text, c) {
  let n = 0;
  while (n < text.length && text[n] === c) n++;
  return n;
}

function runAtEnd(text, c) {
  let n = 0;
  while (n < text.length && text[text.length - 1 - n] === c) n++;
  return n;
}

// The range without its leading and trailing white space.
function trimmed(doc, from, to) {
  const text = doc.sliceString(from, to);
  let a = 0;
  let b = text.length;
  while (a < b && isSpace(text[a])) a++;
  while (b > a && isSpace(text[b - 1])) b--;
  return { from: from + a, to: from + b };
}

// How the mark stands at [from, to): {kind: "inside", l, u} when the
// selected text carries it at its edges, {kind: "around"} when the text
// next to the range does, else {kind: "none"}.
function markAt(doc, from, to, c, w) {
  const text = doc.sliceString(from, to);
  const l = runAtStart(text, c);
  const u = runAtEnd(text, c);
  if (from < to && text.length > l && holds(c, w, Math.min(l, u))) return { kind: "inside", l, u };
  const before = runAtEnd(doc.sliceString(Math.max(0, from - LOOK_AROUND), from), c);
  const after = runAtStart(doc.sliceString(to, Math.min(doc.length, to + LOOK_AROUND)), c);
  if (holds(c, w, Math.min(before, after))) return { kind: "around" };
  return { kind: "none" };
}

function removeChanges(from, to, mark, w) {
  if (mark.kind === "inside") {
    return [
      { from: from + mark.l - w, to: from + mark.l },
      { from: to - mark.u, to: to - mark.u + w },
    ];
  }
  return [
    { from: from - w, to: from },
    { from: to, to: to + w },
  ];
}

// A line's markup before its text: quote markers, then a heading, task,
// bullet or ordered marker.
const LINE_PREFIX = /^[ \t]*(?:>[ \t]*)*(?:#{1,6}(?:[ \t]+|$)|[-*+][ \t]+\[[ xX]\](?:[ \t]+|$)|[-*+](?:[ \t]+|$)|\d+[.)](?:[ \t]+|$))?/;

function toggleSingle(state, range, c, w) {
  const marker = c.repeat(w);
  const { from, to } = trimmed(state.doc, range.from, range.to);
  const mark = markAt(state.doc, from, to, c, w);
  if (mark.kind === "inside") {
    return { changes: removeChanges(from, to, mark, w), range: EditorSelection.range(from, to - 2 * w) };
  }
  if (mark.kind === "around") {
    return { changes: removeChanges(from, to, mark, w), range: EditorSelection.range(from - w, to - w) };
  }
  return {
    changes: [
      { from, insert: marker },
      { from: to, insert: marker },
    ],
    range: EditorSelection.range(from + w, to + w),
  };
}

function toggleLines(state, range, c, w) {
  const doc = state.doc;
  const marker = c.repeat(w);
  const first = doc.lineAt(range.from).number;
  const last = doc.lineAt(range.to).number;
  const changes = [];
  let adding = null;
  for (let n = first; n <= last; n++) {
    const line = doc.line(n);
    let from = n === first ? range.from : line.from;
    const to = n === last ? range.to : line.to;
    if (from === line.from) from += LINE_PREFIX.exec(line.text)[0].length;
    if (from >= to) continue;
    const part = trimmed(doc, from, to);
    if (part.from >= part.to) continue;
    const mark = markAt(doc, part.from, part.to, c, w);
    const has = mark.kind !== "none";
    if (adding === null) adding = !has;
    if (adding && !has) changes.push({ from: part.from, insert: marker }, { from: part.to, insert: marker });
    else if (!adding && has) changes.push(...removeChanges(part.from, part.to, mark, w));
  }
  const set = state.changes(changes);
  const anchor = range.anchor <= range.head ? -1 : 1;
  return {
    changes: set,
    range: EditorSelection.range(set.mapPos(range.anchor, anchor), set.mapPos(range.head, -anchor)),
  };
}

function toggleInline(view, c, w) {
  if (!canEdit(view)) return false;
  const state = view.state;
  const tr = state.changeByRange((range) => {
    const single = state.doc.lineAt(range.from).number === state.doc.lineAt(range.to).number;
    return single ? toggleSingle(state, range, c, w) : toggleLines(state, range, c, w);
  });
  run(view, tr);
  view.focus();
  return true;
}

export const toggleBold = (view) => toggleInline(view, "*", 2);
export const toggleItalic = (view) => toggleInline(view, "*", 1);
export const toggleStrike = (view) => toggleInline(view, "~", 2);
export const toggleCode = (view) => toggleInline(view, "`", 1);
export const toggleMath = (view) => toggleInline(view, "$", 1);

// ---- line commands ----

// Every line a selection range touches, but not the last line of a range
// that ends at that line's very start; each once, in document order.
function commandLines(state) {
  const numbers = new Set();
  for (const r of state.selection.ranges) {
    const first = state.doc.lineAt(r.from);
    let last = state.doc.lineAt(r.to);
    if (r.to > r.from && last.from === r.to && last.number > first.number) last = state.doc.line(last.number - 1);
    for (let n = first.number; n <= last.number; n++) numbers.add(n);
  }
  return [...numbers].sort((a, b) => a - b).map((n) => state.doc.line(n));
}

function applyLines(view, changes) {
  const set = view.state.changes(changes);
  run(view, { changes: set, selection: view.state.selection.map(set, 1) });
  view.focus();
  return true;
}

const HEADING = /^(#{1,6})(?:[ \t]+|$)/;

function lineLevel(text) {
  const m = HEADING.exec(text);
  return m ? m[1].length : 0;
}

// The heading level of the cursor line, 0 for normal text.
export function headingLevel(state) {
  return lineLevel(state.doc.lineAt(state.selection.main.head).text);
}

export function setHeading(view, n) {
  if (!canEdit(view)) return false;
  const level = Math.max(0, Math.min(6, Math.trunc(Number(n)) || 0));
  const lines = commandLines(view.state);
  const toggleOff = level > 0 && lines.every((l) => lineLevel(l.text) === level);
  const prefix = toggleOff || level === 0 ? "" : "#".repeat(level) + " ";
  const changes = lines.map((l) => {
    const m = HEADING.exec(l.text);
    return { from: l.from, to: l.from + (m ? m[0].length : 0), insert: prefix };
  });
  return applyLines(view, changes);
}

const QUOTED = /^([ \t]*)>[ \t]?/;

export function toggleQuote(view) {
  if (!canEdit(view)) return false;
  const lines = commandLines(view.state);
  const filled = lines.filter((l) => l.text.trim() !== "");
  const changes = [];
  if (filled.length > 0 && filled.every((l) => QUOTED.test(l.text))) {
    for (const l of filled) {
      const m = QUOTED.exec(l.text);
      changes.push({ from: l.from + m[1].length, to: l.from + m[0].length });
    }
  } else {
    for (const l of lines) changes.push({ from: l.from, insert: l.text.trim() === "" ? ">" : "> " });
  }
  return applyLines(view, changes);
}

const TASK = /^([ \t]*)[-*+][ \t]+\[[ xX]\](?:[ \t]+|$)/;
const BULLET = /^([ \t]*)[-*+](?:[ \t]+|$)/;
const ORDERED = /^([ \t]*)\d+[.)](?:[ \t]+|$)/;

// {kind, indent, marker} of a list line: marker is the whole marker with
// its blanks after the indentation.
function listMarker(text) {
  for (const [kind, re] of [["task", TASK], ["bullet", BULLET], ["ordered", ORDERED]]) {
    const m = re.exec(text);
    if (m) return { kind, indent: m[1].length, length: m[0].length - m[1].length };
  }
  const indent = /^[ \t]*/.exec(text)[0].length;
  return { kind: null, indent, length: 0 };
}

const LIST_KINDS = new Set(["bullet", "ordered", "task"]);

export function toggleList(view, kind) {
  if (!canEdit(view) || !LIST_KINDS.has(kind)) return false;
  const all = commandLines(view.state);
  const filled = all.filter((l) => l.text.trim() !== "");
  const lines = filled.length > 0 ? filled : all;
  const markers = lines.map((l) => listMarker(l.text));
  const changes = [];
  if (markers.every((m) => m.kind === kind)) {
    lines.forEach((l, i) => changes.push({ from: l.from + markers[i].indent, to: l.from + markers[i].indent + markers[i].length }));
    return applyLines(view, changes);
  }
  // One counter per indentation width; a shallower line restarts the deeper ones.
  const counters = new Map();
  lines.forEach((l, i) => {
    const m = markers[i];
    for (const width of [...counters.keys()]) if (width > m.indent) counters.delete(width);
    const count = (counters.get(m.indent) ?? 0) + 1;
    counters.set(m.indent, count);
    const insert = kind === "bullet" ? "- " : kind === "task" ? "- [ ] " : `${count}. `;
    changes.push({ from: l.from + m.indent, to: l.from + m.indent + m.length, insert });
  });
  return applyLines(view, changes);
}

// ---- blocks ----

// The selected lines (or text) between the fences, else the placeholder;
// the inner text ends up selected.
function fencedBlock(view, open, close, placeholder) {
  if (!canEdit(view)) return false;
  const target = blockTarget(view.state);
  const own = view.state.sliceDoc(target.from, target.to);
  const inner = own.trim() === "" ? placeholder : own;
  const body = `${open}\n${inner}\n${close}`;
  return insertBlock(view, target, body, (start) =>
    EditorSelection.range(start + open.length + 1, start + open.length + 1 + inner.length),
  );
}

export const insertCodeBlock = (view) => fencedBlock(view, "```", "```", "");
export const insertMathBlock = (view) => fencedBlock(view, "$$", "$$", "");
export const insertDiagram = (view) => fencedBlock(view, "```mermaid", "```", "flowchart LR\n  A --> B");

export function insertRule(view) {
  if (!canEdit(view)) return false;
  return insertBlock(view, lineTarget(view.state), "---");
}

// ---- links and images ----

const linkFormOpeners = new WeakMap();

// The toolbar's link form: fn() opens it and says true, or says false while
// the toolbar is not displayed.
export function setLinkFormOpener(view, fn) {
  if (typeof fn === "function") linkFormOpeners.set(view, fn);
  else linkFormOpeners.delete(view);
}

export function linkCommand(view) {
  if (!canEdit(view)) return false;
  const open = linkFormOpeners.get(view);
  if (open && open() === true) return true;
  const state = view.state;
  const tr = state.changeByRange((range) => {
    let text = state.sliceDoc(range.from, range.to).replace(/\r\n|\r|\n/g, " ");
    if (text === "") text = translate("md.s.text");
    const start = range.from + 1 + text.length + 2;
    return {
      changes: { from: range.from, to: range.to, insert: `[${text}](${WEB_PREFIX})` },
      range: EditorSelection.range(start, start + WEB_PREFIX.length),
    };
  });
  run(view, tr);
  view.focus();
  return true;
}

// The form's link over `range` ({from, to} as the form opened on it).
export function insertLink(view, range, text, address) {
  if (!canEdit(view)) return false;
  const addr = String(address ?? "");
  const label = String(text ?? "").trim() || addr;
  const target = /\s/.test(addr) ? `<${addr}>` : addr;
  const insert = `[${label}](${target})`;
  const len = view.state.doc.length;
  const from = Math.max(0, Math.min(len, range.from));
  const to = Math.max(from, Math.min(len, range.to));
  run(view, { changes: { from, to, insert }, selection: { anchor: from + insert.length } });
  view.focus();
  return true;
}

// A database link to the address on the clipboard, labelled with the
// selection or the clipboard link's label.
export async function insertDbLink(view) {
  if (!canEdit(view)) return false;
  let clip = "";
  try {
    clip = (await readClipboardText()) ?? "";
  } catch {
    clip = "";
  }
  if (!canEdit(view)) return false;
  const parsed = parseAddressInput(String(clip));
  if (!parsed) {
    toast(translate("dblink.noAddr"), "info", TOAST_MS);
    view.focus();
    return false;
  }
  const sel = view.state.selection.main;
  const selected = view.state.sliceDoc(sel.from, sel.to);
  const link = formatLink(parsed.addr, selected.trim() !== "" ? selected : parsed.label);
  if (link === null) {
    toast(translate("dblink.badLabel"), "error", TOAST_MS);
    view.focus();
    return false;
  }
  run(view, view.state.replaceSelection(link));
  view.focus();
  return true;
}

const NEEDS_BRACKETS = /[\s()<>]/;

// An image from the attachments, found by its file name.
export function insertImage(view, name) {
  if (!canEdit(view)) return false;
  const file = String(name ?? "");
  const sel = view.state.selection.main;
  let alt = view.state.sliceDoc(sel.from, sel.to).trim();
  if (alt === "") alt = file.replace(/(.)\.[^.]*$/, "$1");
  alt = alt.replace(/[[\]]/g, "");
  const target = NEEDS_BRACKETS.test(file) ? `<${file}>` : file;
  run(view, view.state.replaceSelection(`![${alt}](${target})`));
  view.focus();
  return true;
}
