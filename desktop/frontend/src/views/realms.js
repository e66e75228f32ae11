// Realms: creating one and the names form (short name, long name, number)
// that the workspace's first-realm card shares with the realms view.

import { api } from "../core/api.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { toast } from "../core/toast.js";
import { refreshStatus, setSession, setStatusText } from "../app.js";
import { emitChanged } from "../editor/pane.js";
import { translate as t } from "../texts/texts.js";

function field(doc, labelKey, input) {
  const label = textElement(doc, "label", "field");
  label.appendChild(textElement(doc, "span", "field-label", t(labelKey)));
  label.appendChild(input);
  return label;
}

function input(doc, className, type, placeholderKey) {
  const i = textElement(doc, "input", className);
  i.type = type;
  i.placeholder = t(placeholderKey);
  i.spellcheck = false;
  i.setAttribute("autocomplete", "off");
  return i;
}

// The inputs get the prefix's classes ("fr-short", "fr-long", "fr-id").
// Returns {element, short, long, id}.
export function namesForm(doc, prefix) {
  const element = textElement(doc, "div", `row names-form ${prefix}-form`);
  const short = input(doc, `${prefix}-short`, "text", "names.short.ph");
  short.maxLength = 24;
  const long = input(doc, `${prefix}-long`, "text", "names.long.ph");
  long.maxLength = 200;
  const id = input(doc, `${prefix}-id`, "number", "names.auto");
  id.min = "1";
  id.step = "1";
  element.appendChild(field(doc, "names.short", short));
  element.appendChild(field(doc, "names.long", long));
  const idField = element.appendChild(field(doc, "realms.id", id));
  idField.classList.add("narrow");
  return { element, short, long, id };
}

// number 0 lets the server choose. The new realm's number, or null.
export async function createRealm(number, short, long) {
  if (!Number.isSafeInteger(number) || number < 0) {
    toast(t("realms.id.invalid"), "error");
    return null;
  }
  let made;
  try {
    made = await api.realmCreate(number, String(short ?? "").trim(), String(long ?? "").trim());
  } catch (e) {
    toast(errorMessage(e), "error", 10000);
    return null;
  }
  const id = made.realm;
  await emitChanged([], true);
  if (made.fallback === true) {
    toast(t("realms.created.fallback", { id }), "info", 12000);
    try {
      await setSession(await api.sessionInfo());
    } catch (e) {
      toast(errorMessage(e), "error", 10000);
    }
  } else if (made.place === "local") {
    toast(t("realms.created.local", { id }), "info", 9000);
  } else if (made.place === "server") {
    toast(t("realms.created.server", { id }), "ok");
  } else {
    toast(t("realms.created", { id }), "ok");
  }
  setStatusText(t("realms.created", { id }));
  await refreshStatus();
  return id;
}
