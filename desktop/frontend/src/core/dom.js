// Small helpers for building markup. Every text that comes from the store, a
// server or the user goes through escapeHtml before it joins markup, or is
// set as a text node.

import { icon } from "../editor/icons.js";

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

// A filter field with a search icon in a label: no spell check, completion
// or correction. Returns {label, field}.
export function filterField(doc, labelClass, fieldClass, placeholder) {
  const label = textElement(doc, "label", labelClass);
  label.appendChild(icon("search", 16, doc));
  const field = textElement(doc, "input", fieldClass);
  field.type = "search";
  field.placeholder = placeholder;
  field.spellcheck = false;
  field.setAttribute("autocomplete", "off");
  field.setAttribute("autocorrect", "off");
  field.setAttribute("autocapitalize", "off");
  label.appendChild(field);
  return { label, field };
}

// `markup` is trusted template text: callers escape what they put into it.
export function makeElement(tag, className, markup) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (markup) el.innerHTML = markup;
  return el;
}
