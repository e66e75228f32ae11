// Small helpers for building markup. Every text that comes from the store, a
// server or the user goes through escapeHtml before it joins markup, or is
// set as a text node.

const ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text) {
  return String(text ?? "").replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

// An element with an optional class and text; the text is a text node.
export function textElement(doc, tag, className, text) {
  const e = doc.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// `markup` is trusted template text: callers escape what they put into it.
export function makeElement(tag, className, markup) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (markup) el.innerHTML = markup;
  return el;
}
