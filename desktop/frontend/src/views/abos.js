// The subscriptions view of a client or offline session: every realm of the
// server with a box that subscribes it (its content comes into the mirror)
// or unsubscribes it (its content leaves the mirror). The list follows
// realms created or renamed on the server while the view is shown.

import { currentSession, refreshStatus } from "../app.js";
import { api } from "../core/api.js";
import { confirmDialog } from "../core/dialogs.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { toast } from "../core/toast.js";
import { translate as t } from "../texts/texts.js";
import { changedText, pendingNote } from "./abos_rules.js";

const COLUMNS = 4;
const DONE_MS = 5000;
const FAILED_MS = 8000;

// The mounted view, or null.
let A = null;

const visible = (box) => box !== null && box.isConnected && !box.hidden;

function mount(box) {
  const doc = box.ownerDocument;
  const el = (tag, className, text) => textElement(doc, tag, className, text);
  const page = el("div", "page abos-page");
  page.append(el("h1", "", t("abos.title")), el("p", "dim", t("abos.text")));
  const offline = page.appendChild(el("p", "dim small abos-offline", t("abos.offline")));
  offline.hidden = true;
  const table = page.appendChild(el("section", "card")).appendChild(el("table", "data-table abos-table"));
  const heads = table.appendChild(el("thead")).appendChild(el("tr"));
  for (const text of [t("realms.id"), t("realms.name"), t("abos.subscribed"), ""]) heads.appendChild(el("th", "", text));
  const body = table.appendChild(el("tbody"));
  box.appendChild(page);

  const S = { box, body, offline, run: 0 };
  A = S;

  // One row across the table with a text: none, or a failure.
  S.note = (text, className) => {
    const tr = el("tr", "table-note");
    tr.appendChild(el("td", className, text)).colSpan = COLUMNS;
    body.replaceChildren(tr);
  };

  S.draw = (rows) => {
    body.replaceChildren();
    if (rows.length === 0) S.note(t("abos.none"), "dim");
    for (const row of rows) body.appendChild(aboRow(row));
  };

  function aboRow(row) {
    const tr = el("tr", "abo-row");
    tr.dataset.realm = String(row.realm);
    tr.appendChild(el("td")).appendChild(el("code", "", "R" + row.realm));
    tr.appendChild(el("td", "abo-name", String(row.name ?? "")));
    const box = el("input", "abo");
    box.type = "checkbox";
    box.dataset.id = String(row.realm);
    box.dataset.name = String(row.name ?? "");
    box.checked = row.subscribed === true;
    tr.appendChild(el("td")).appendChild(el("label", "check")).appendChild(box);
    tr.appendChild(el("td", "small dim abo-note", pendingNote(row)));
    box.addEventListener("change", () => change(box, row.realm, String(row.name ?? "")));
    return tr;
  }
}

// Unsubscribing asks first; a change that fails leaves the box as it was.
async function change(box, realm, name) {
  const on = box.checked;
  if (!on) {
    const yes = await confirmDialog(t("abos.off.confirm", { id: realm, name }), {
      kind: "warning",
      ok: t("abos.off.do"),
      cancel: t("common.cancel"),
    });
    if (!yes) {
      box.checked = true;
      return;
    }
  }
  box.disabled = true;
  try {
    await api.aboSet(realm, on);
    toast(changedText(on, currentSession()?.mode, realm), "ok", DONE_MS);
  } catch (e) {
    box.checked = !on;
    toast(errorMessage(e), "error", FAILED_MS);
  }
  box.disabled = false;
  await refreshStatus();
  await activate();
}

async function activate() {
  const S = A;
  if (S === null || !S.box.isConnected) return;
  const run = ++S.run;
  S.offline.hidden = currentSession()?.mode !== "offline";
  let rows = null;
  let failure = null;
  try {
    const reply = await api.abos();
    rows = Array.isArray(reply) ? reply : [];
  } catch (e) {
    failure = e;
  }
  // A later activation draws, or has drawn, a newer list.
  if (run !== S.run || A !== S) return;
  if (failure !== null) S.note(errorMessage(failure), "dim");
  else S.draw(rows);
}

export const abosView = {
  id: "abos",
  label: "nav.abos",
  icon: "bell",
  modes: ["client", "offline"],
  mount: (box) => mount(box),
  activate: () => activate(),
  serverChanged: async (change) => {
    if (change && change.realm_list === true && A !== null && visible(A.box)) await activate();
  },
};
