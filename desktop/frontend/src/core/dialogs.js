// The native yes/no box, the open and save choosers, and the busy state of
// a button while its command runs. There is no text-input dialog: values
// are asked in fields of the page itself.

import { message, open, save } from "./shell.js";
import { translate } from "../texts/texts.js";

let confirmHandler = null;

// The screenshot tour answers the questions itself instead of the native box.
export function setConfirmHandler(fn) {
  confirmHandler = typeof fn === "function" ? fn : null;
}

// options: kind (default "warning"), ok and cancel (the button labels).
// True exactly when the ok button was pressed.
export async function confirmDialog(text, options = {}) {
  if (confirmHandler) return Boolean(await confirmHandler(text));
  const answer = await message(text, {
    title: "Orvalin",
    kind: options.kind ?? "warning",
    buttons: { ok: options.ok ?? translate("common.yes"), cancel: options.cancel ?? translate("common.no") },
  });
  return answer === "ok";
}

// The chosen path, the list of paths when `multiple`, or null.
export function openDialog(options) {
  return open(options);
}

// The chosen path or null.
export function saveDialog(options) {
  return save(options);
}

// The button stays disabled and marked busy until the action settles, so a
// second click cannot start the command twice.
export async function withBusy(button, action) {
  button.disabled = true;
  button.classList.add("busy");
  try {
    return await action();
  } finally {
    button.disabled = false;
    button.classList.remove("busy");
  }
}
