// The subscriptions view's row note and the texts after a change.

import { translate as t } from "../texts/texts.js";

// A subscribed realm whose content has not reached the mirror yet says so.
export function pendingNote(row) {
  return row.subscribed === true && row.filled === false ? t("abos.pending") : "";
}

// The success text after subscribing (`on`) or unsubscribing realm `id`.
export function changedText(on, mode, id) {
  if (!on) return t("abos.off", { id });
  return t(mode === "offline" ? "abos.onOffline" : "abos.on", { id });
}
