// The Markdown editor of the panes: CodeMirror with the program's Markdown
// keys, database links shown and followed from the text, search terms
// highlighted, and a switch between editable and read-only.

import { basicSetup } from "codemirror";
import { Annotation, Compartment, EditorState, Prec, RangeSetBuilder, StateEffect, StateField } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, keymap } from "@codemirror/view";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { commonmarkLanguage, markdown } from "@codemirror/lang-markdown";
import { tags } from "@lezer/highlight";
import { translate } from "../texts/texts.js";
import { findLinks, linkAt } from "./dblinks.js";
import {
  insertDbLink,
  linkCommand,
  setHeading,
  toggleBold,
  toggleCode,
  toggleItalic,
  toggleList,
  toggleMath,
  toggleStrike,
} from "./commands.js";
import { tableKeymap } from "./tables.js";

const MAC = typeof navigator !== "undefined" && /Mac/.test(navigator.platform || "");

// The component's own panel words, by its phrase.
const PHRASES = {
  Find: "editor.cm.find",
  Replace: "editor.cm.replace",
  next: "editor.cm.next",
  previous: "editor.cm.previous",
  all: "editor.cm.all",
  "match case": "editor.cm.matchCase",
  regexp: "editor.cm.regexp",
  "by word": "editor.cm.byWord",
  replace: "editor.cm.replaceOne",
  "replace all": "editor.cm.replaceAll",
  close: "editor.cm.close",
  "current match": "editor.cm.currentMatch",
  "on line": "editor.cm.onLine",
  "replaced $ matches": "editor.cm.replacedN",
  "replaced match on line $": "editor.cm.replacedOnLine",
  "Go to line": "editor.cm.gotoLine",
  go: "editor.cm.go",
  "Folded lines": "editor.cm.foldedLines",
  "Unfolded lines": "editor.cm.unfoldedLines",
  "Fold line": "editor.cm.foldLine",
  "Unfold line": "editor.cm.unfoldLine",
  "folded code": "editor.cm.foldedCode",
  to: "editor.cm.to",
  unfold: "editor.cm.unfold",
  "Control character": "editor.cm.controlChar",
  "Selection deleted": "editor.cm.selectionDeleted",
  Completions: "editor.cm.completions",
  Diagnostics: "editor.cm.diagnostics",
  "No diagnostics": "editor.cm.noDiagnostics",
};

function phrases(t) {
  const out = {};
  for (const [phrase, key] of Object.entries(PHRASES)) out[phrase] = t(key);
  return out;
}

const markdownStyle = HighlightStyle.define([
  { tag: tags.heading, color: "var(--md-heading)", fontWeight: "600" },
  { tag: tags.strong, fontWeight: "700" },
  { tag: tags.emphasis, fontStyle: "italic" },
  { tag: [tags.link, tags.url], color: "var(--accent)" },
  { tag: [tags.monospace, tags.processingInstruction], color: "var(--md-code)" },
  { tag: tags.quote, color: "var(--text-dim)", fontStyle: "italic" },
  { tag: [tags.list, tags.contentSeparator], color: "var(--md-mark)" },
  { tag: tags.meta, color: "var(--text-dim)" },
]);

const theme = EditorView.theme({
  "&": {
    height: "100%",
    backgroundColor: "var(--panel)",
    color: "var(--text)",
    fontSize: "var(--editor-font-size)",
  },
  "&.cm-focused": { outline: "none" },
  ".cm-scroller": { fontFamily: "var(--mono)", lineHeight: "var(--editor-line-height)" },
  ".cm-content": { padding: "10px 0", caretColor: "var(--accent)" },
  ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--accent)" },
  ".cm-gutters": { backgroundColor: "var(--panel)", color: "var(--text-faint)", border: "none" },
  ".cm-activeLine, .cm-activeLineGutter": { backgroundColor: "var(--active-line)" },
  "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection":
    { backgroundColor: "var(--selection)" },
  ".cm-panels": { backgroundColor: "var(--panel-2)", color: "var(--text)" },
});

// ---- database links ----

function linkKeyTexts(t) {
  if (MAC) return { key: "⌘↩", other: "⌘⇧↩" };
  const ctrl = t("md.key.ctrl");
  return { key: [ctrl, "Enter"].join("+"), other: [ctrl, t("md.key.shift"), "Enter"].join("+") };
}

// Only the visible lines are scanned: a long text costs nothing extra.
function dbLinkMarks(t) {
  const mark = Decoration.mark({ class: "cm-dblink", attributes: { title: t("dblink.editorTip", linkKeyTexts(t)) } });
  const build = (view) => {
    const b = new RangeSetBuilder();
    const doc = view.state.doc;
    let done = 0;
    for (const { from, to } of view.visibleRanges) {
      const start = Math.max(doc.lineAt(from).from, done);
      const end = doc.lineAt(to).to;
      if (start >= end) continue;
      for (const l of findLinks(doc.sliceString(start, end))) b.add(start + l.from, start + l.to, mark);
      done = end;
    }
    return b.finish();
  };
  return ViewPlugin.fromClass(
    class {
      constructor(view) {
        this.decorations = build(view);
      }
      update(u) {
        if (u.docChanged || u.viewportChanged) this.decorations = build(u.view);
      }
    },
    { decorations: (p) => p.decorations },
  );
}

function followLink(view, other, open) {
  if (typeof open !== "function") return false;
  const sel = view.state.selection.main;
  const line = view.state.doc.lineAt(sel.head);
  const link = linkAt(line.text, sel.head - line.from);
  if (!link) return false;
  open({ realm: link.realm, u: link.u, v: link.v }, other);
  return true;
}

// ---- search terms ----

const setTerms = StateEffect.define();
const hitMark = Decoration.mark({ class: "cm-search-hit" });

// Case-insensitive plain matches; the panes pass the search's own matcher.
function plainHits(text, terms) {
  const out = [];
  const lower = text.toLowerCase();
  for (const term of terms) {
    const q = String(typeof term === "string" ? term : term?.text ?? "").trim().toLowerCase();
    if (q === "") continue;
    for (let i = lower.indexOf(q); i >= 0; i = lower.indexOf(q, i + q.length)) out.push([i, i + q.length]);
  }
  out.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const merged = [];
  for (const r of out) {
    const last = merged[merged.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else merged.push([...r]);
  }
  return merged;
}

function searchField(findHits) {
  const decorate = (doc, terms) => {
    if (terms.length === 0) return Decoration.none;
    const ranges = findHits(doc.toString(), terms);
    const b = new RangeSetBuilder();
    for (const [from, to] of ranges) if (to > from) b.add(from, to, hitMark);
    return b.finish();
  };
  return StateField.define({
    create: () => ({ terms: [], marks: Decoration.none }),
    update(value, tr) {
      let terms = value.terms;
      for (const e of tr.effects) if (e.is(setTerms)) terms = e.value;
      if (terms === value.terms && !tr.docChanged) return value;
      return { terms, marks: decorate(tr.state.doc, terms) };
    },
    provide: (f) => EditorView.decorations.from(f, (v) => v.marks),
  });
}

// ---- keys ----

const HEADING_CODE = /^(?:Digit|Numpad)([0-6])$/;
const LIST_BY_CODE = { Digit7: "ordered", Digit8: "bullet", Digit9: "task" };

// Heading, list and database-link keys by the physical key: Shift changes
// the typed character of the digits, so a key map cannot see them.
function keyDown(e, view) {
  const mod = MAC ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  if (!mod) return false;
  if (e.altKey) {
    if (e.code === "KeyK" && !e.shiftKey && (MAC || e.key === "k")) {
      e.preventDefault();
      insertDbLink(view);
      return true;
    }
    return false;
  }
  const digit = HEADING_CODE.exec(e.code);
  if (digit && !e.shiftKey) {
    e.preventDefault();
    setHeading(view, Number(digit[1]));
    return true;
  }
  if (e.shiftKey && Object.hasOwn(LIST_BY_CODE, e.code)) {
    e.preventDefault();
    toggleList(view, LIST_BY_CODE[e.code]);
    return true;
  }
  return false;
}

// Consumed even on a read-only editor, so the key does nothing else there.
const swallow = (cmd) => (view) => {
  cmd(view);
  return true;
};

const markdownKeys = [
  { key: "Mod-b", run: swallow(toggleBold) },
  { key: "Mod-i", run: swallow(toggleItalic) },
  { key: "Mod-Shift-x", run: swallow(toggleStrike) },
  { key: "Mod-e", run: swallow(toggleCode) },
  { key: "Mod-Shift-m", run: swallow(toggleMath) },
  { key: "Mod-k", run: swallow(linkCommand) },
];

const fromSetText = Annotation.define();

// Builds the editor in `host`. onChange(text) after every change of the
// text but those of setText; onCursor(line, col), both from 1, after every
// selection or text change. options.openDbLink(addr, other) follows a
// database link; options.findHits(text, terms) → [[from, to]...] finds
// search terms.
export function createEditor(host, onChange, onCursor, options = {}) {
  const t = translate;
  const editable = new Compartment();
  const terms = searchField(options.findHits ?? plainHits);
  // The editor element's class comes from the editor's own attributes: it
  // rewrites its class list on updates.
  const editability = (on) => [
    EditorView.editable.of(on),
    EditorState.readOnly.of(!on),
    on ? [] : EditorView.editorAttributes.of({ class: "readonly" }),
  ];

  const listener = EditorView.updateListener.of((u) => {
    if (u.docChanged && typeof onChange === "function" && !u.transactions.some((tr) => tr.annotation(fromSetText))) {
      onChange(u.state.doc.toString());
    }
    if ((u.docChanged || u.selectionSet) && typeof onCursor === "function") {
      const head = u.state.selection.main.head;
      const line = u.state.doc.lineAt(head);
      onCursor(line.number, head - line.from + 1);
    }
  });

  const extensions = [
    basicSetup,
    EditorState.phrases.of(phrases(t)),
    markdown({
      base: commonmarkLanguage,
      codeLanguages: [],
      addKeymap: true,
      completeHTMLTags: true,
      pasteURLAsLink: true,
    }),
    Prec.highest(EditorView.domEventHandlers({ keydown: keyDown })),
    Prec.high(keymap.of([...markdownKeys, ...tableKeymap])),
    dbLinkMarks(t),
    Prec.high(
      keymap.of([
        { key: "Mod-Enter", run: (v) => followLink(v, false, options.openDbLink) },
        { key: "Mod-Shift-Enter", run: (v) => followLink(v, true, options.openDbLink) },
      ]),
    ),
    syntaxHighlighting(markdownStyle),
    theme,
    EditorView.lineWrapping,
    terms,
    editable.of(editability(true)),
    listener,
  ];

  const view = new EditorView({
    state: EditorState.create({ extensions }),
    parent: host,
  });

  return {
    view,
    getText: () => view.state.doc.toString(),
    setText(text) {
      view.dispatch({
        changes: { from: 0, to: view.state.doc.length, insert: String(text ?? "") },
        selection: { anchor: 0 },
        annotations: [fromSetText.of(true)],
      });
    },
    setReadOnly(flag) {
      const ro = Boolean(flag);
      view.dispatch({ effects: editable.reconfigure(editability(!ro)) });
    },
    setMarks(list) {
      view.dispatch({ effects: setTerms.of(Array.isArray(list) ? [...list] : []) });
    },
    revealMark() {
      const it = view.state.field(terms).marks.iter();
      if (it.value === null) return false;
      view.dispatch({
        selection: { anchor: it.from, head: it.to },
        effects: EditorView.scrollIntoView(it.from, { y: "center" }),
      });
      return true;
    },
  };
}
