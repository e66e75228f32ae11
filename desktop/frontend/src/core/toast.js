// Short notifications at the bottom right of the window, and the window's
// last-resort display of errors nobody caught. A toast's text is always set
// as text, never as markup: it often carries names from the store or a
// server's error message.

import { errorMessage } from "./errors.js";

const KINDS = new Set(["info", "ok", "error"]);
let box = null;

// kind "info", "ok" or "error"; ms: how long it stands unless clicked.
export function toast(text, kind = "info", ms = 4500) {
  if (!box || box.ownerDocument !== document) {
    box = document.createElement("div");
    box.className = "toasts";
    document.body.append(box);
  }
  const el = document.createElement("div");
  el.className = "toast toast-" + (KINDS.has(kind) ? kind : "info");
  el.textContent = String(text ?? "");
  el.addEventListener("click", () => el.remove());
  box.append(el);
  setTimeout(() => el.remove(), ms);
  return el;
}

function showError(value) {
  const text = errorMessage(value);
  if (text) toast(text, "error", 10000);
}

// Every window calls this once at start: an uncaught script error or an
// unhandled rejection becomes an error toast.
export function installErrorDisplay(target = globalThis) {
  target.addEventListener("error", (e) => showError(e.error ?? e.message));
  target.addEventListener("unhandledrejection", (e) => showError(e.reason));
}
