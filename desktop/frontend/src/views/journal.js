// The journal view: the session store's journal page by page, newest entry
// first. Every showing opens on the newest page; the view does not follow
// new entries while it is shown ("Reload" does).

import { api } from "../core/api.js";
import { textElement } from "../core/dom.js";
import { errorMessage } from "../core/errors.js";
import { formatDateTime } from "../core/format.js";
import { toast } from "../core/toast.js";
import { translate as t } from "../texts/texts.js";
import { addressText, canGoOlder, headOf, newestPage, olderPage, opTag, pageRequest, pageRows } from "./journal_rules.js";

const MODES = ["single", "client", "offline", "server", "mirror"];
const COLUMNS = 5;

// The mounted view, or null. `page` is the page shown (null: none placed
// yet); it changes only once the page has loaded, so a failed load leaves
// the rows and the cursor as they were.
let J = null;

function mount(box) {
  const doc = box.ownerDocument;
  const el = (tag, className, text) => textElement(doc, tag, className, text);
  const page = el("div", "page journal-page");
  const head = page.appendChild(el("div", "row journal-head"));
  const older = el("button", "btn older", t("journal.older"));
  const reload = el("button", "btn reload", t("journal.reload"));
  older.type = "button";
  reload.type = "button";
  older.disabled = true;
  head.append(el("h1", "", t("journal.title")), el("span", "spacer"), older, reload);
  page.appendChild(el("p", "dim", t("journal.text")));
  const table = page.appendChild(el("section", "card")).appendChild(el("table", "data-table journal-table"));
  const heads = table.appendChild(el("thead")).appendChild(el("tr"));
  for (const key of ["journal.seq", "journal.time", "journal.user", "journal.op", "journal.addr"]) heads.appendChild(el("th", "", t(key)));
  const body = table.appendChild(el("tbody"));
  box.appendChild(page);

  const S = { box, body, older, page: null, run: 0 };
  J = S;

  S.draw = (rows) => {
    body.replaceChildren();
    if (rows.length === 0) {
      const tr = body.appendChild(el("tr", "table-note"));
      tr.appendChild(el("td", "dim", t("journal.none"))).colSpan = COLUMNS;
      return;
    }
    for (const row of rows) {
      const tr = body.appendChild(el("tr", "journal-row"));
      tr.dataset.seq = String(row.seq);
      tr.appendChild(el("td")).appendChild(el("code", "", String(row.seq)));
      tr.appendChild(el("td", "jr-time", formatDateTime(Number(row.ts_ms) || 0)));
      tr.appendChild(el("td", "jr-user", String(row.user ?? "")));
      const tag = opTag(row.op);
      tr.appendChild(el("td", "jr-op")).appendChild(el("span", tag.className, tag.text));
      tr.appendChild(el("td", "jr-addr", addressText(row)));
    }
  };

  older.addEventListener("click", () => {
    if (J === S && canGoOlder(S.page)) load(S, olderPage(S.page));
  });
  // Activation places the cursor on the newest page anew.
  reload.addEventListener("click", () => activate());
}

async function load(S, page) {
  const run = ++S.run;
  S.older.disabled = true;
  const { since, limit } = pageRequest(page);
  let rows = null;
  try {
    rows = await api.journal(since, limit);
  } catch (e) {
    if (run === S.run) toast(errorMessage(e), "error");
  }
  // A later load draws, or has drawn, its own page.
  if (run !== S.run || J !== S) return;
  if (rows !== null) {
    S.page = page;
    S.draw(pageRows(rows, page));
  }
  S.older.disabled = !canGoOlder(S.page);
}

async function activate() {
  const S = J;
  if (S === null || !S.box.isConnected) return;
  const run = ++S.run;
  let head = 0;
  try {
    head = headOf(await api.sessionInfo());
  } catch {
    head = 0;
  }
  if (run !== S.run || J !== S) return;
  await load(S, newestPage(head));
}

export const journalView = {
  id: "journal",
  label: "nav.journal",
  icon: "journal",
  modes: [...MODES],
  mount: (box) => mount(box),
  activate: () => activate(),
};
