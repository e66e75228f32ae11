// A stand-in for the editor view in unit tests: a state, dispatch and focus.
// In a document text "‸" marks the cursor and "«…»" a selection.
import { EditorSelection, EditorState, Transaction } from "@codemirror/state";
import { EditorView } from "@codemirror/view";

export function stateOf(marked, extensions = []) {
  let doc = marked;
  let selection;
  const caret = doc.indexOf("‸");
  if (caret >= 0) {
    doc = doc.slice(0, caret) + doc.slice(caret + 1);
    selection = EditorSelection.cursor(caret);
  } else {
    const a = doc.indexOf("«");
    const b = doc.indexOf("»");
    if (a >= 0 && b > a) {
      doc = doc.slice(0, a) + doc.slice(a + 1, b) + doc.slice(b + 1);
      selection = EditorSelection.range(a, b - 1);
    }
  }
  return EditorState.create({ doc, selection, extensions });
}

// The text with the main selection marked as stateOf reads it.
export function marked(state) {
  const { from, to } = state.selection.main;
  const doc = state.doc.toString();
  if (from === to) return doc.slice(0, from) + "‸" + doc.slice(from);
  return doc.slice(0, from) + "«" + doc.slice(from, to) + "»" + doc.slice(to);
}

export function fakeView(text, { readOnly = false, editable = true } = {}) {
  const ext = [EditorState.readOnly.of(readOnly), EditorView.editable.of(editable)];
  return {
    state: stateOf(text, ext),
    transactions: [],
    focused: false,
    dispatch(...specs) {
      const tr = specs[0] instanceof Transaction ? specs[0] : this.state.update(...specs);
      this.transactions.push(tr);
      this.state = tr.state;
    },
    focus() {
      this.focused = true;
    },
    get text() {
      return marked(this.state);
    },
  };
}
