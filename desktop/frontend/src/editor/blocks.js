// Where a block (code block, display formula, diagram, rule, table) goes in
// the text, the line breaks that keep it apart from its neighbours, and the
// one-step insertion that every block command shares.

import { EditorView } from "@codemirror/view";

const hasText = (s) => /\S/.test(s);

// Commands leave a read-only editor alone.
export function viewEditable(view) {
  return Boolean(view && view.state.facet(EditorView.editable) && !view.state.readOnly);
}

// The target of code block, formula and diagram insertion: behind the
// cursor line's text, or the whole blank line; a selection of whole lines
// (only white space around it on its first and last line) takes those
// lines; any other selection is taken as it is.
export function blockTarget(state) {
  const sel = state.selection.main;
  const doc = state.doc;
  if (sel.empty) {
    const line = doc.lineAt(sel.head);
    return hasText(line.text) ? { from: line.to, to: line.to } : { from: line.from, to: line.to };
  }
  const first = doc.lineAt(sel.from);
  let last = doc.lineAt(sel.to);
  // A selection that ends at a line's very start (a dragged or triple-click
  // selection of lines) ends with the line before.
  if (sel.to === last.from && last.number > first.number) last = doc.line(last.number - 1);
  const end = Math.min(sel.to, last.to);
  if (!hasText(first.text.slice(0, sel.from - first.from)) && !hasText(last.text.slice(end - last.from))) {
    return { from: first.from, to: last.to };
  }
  return { from: sel.from, to: sel.to };
}

// The target of a rule or a table: behind the text of the line where the
// selection ends, or that whole line when it is blank.
export function lineTarget(state) {
  const line = state.doc.lineAt(state.selection.main.to);
  return hasText(line.text) ? { from: line.to, to: line.to } : { from: line.from, to: line.to };
}

// The line breaks before and after a block that replaces from..to: a blank
// line towards text on the same line, one line break towards text on the
// neighbouring line, and a final line break at the end of the text.
export function blockSeparators(state, from, to) {
  const doc = state.doc;
  const first = doc.lineAt(from);
  const last = doc.lineAt(to);
  let before = "";
  if (hasText(first.text.slice(0, from - first.from))) before = "\n\n";
  else if (first.number > 1 && hasText(doc.line(first.number - 1).text)) before = "\n";
  let after = "";
  if (hasText(last.text.slice(to - last.from))) after = "\n\n";
  else if (last.number === doc.lines || hasText(doc.line(last.number + 1).text)) after = "\n";
  return { before, after };
}

// Replaces the target by the block with its separators in one step.
// select(bodyStart) gives the new selection (an EditorSelection or
// {anchor, head}); without it the cursor goes behind the block.
export function insertBlock(view, target, body, select) {
  if (!viewEditable(view)) return false;
  const { before, after } = blockSeparators(view.state, target.from, target.to);
  const bodyStart = target.from + before.length;
  const selection = select ? select(bodyStart) : { anchor: bodyStart + body.length };
  view.dispatch({
    changes: { from: target.from, to: target.to, insert: before + body + after },
    selection,
    scrollIntoView: true,
    userEvent: "input",
  });
  view.focus();
  return true;
}
