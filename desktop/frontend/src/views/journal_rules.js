// The journal view's paging and the texts of its rows.
//
// A page is {since, top}: it shows the entries numbered above `since`, at
// most PAGE of them; `top` (null on the newest page) is the number the page
// ends at. Going back one page sets the new page's top to the old `since`,
// so the oldest page ends where the page after it begins and repeats none
// of its entries.

import { formatInt } from "../core/format.js";
import { hasText, translate as t } from "../texts/texts.js";

export const PAGE = 200;

const whole = (n) => (Number.isSafeInteger(n) && n > 0 ? n : 0);

// The journal head of a session_info reply; 0 without one.
export function headOf(info) {
  return info !== null && typeof info === "object" ? whole(info.journal_head) : 0;
}

// The page with the newest PAGE entries of a journal whose head is `head`.
export function newestPage(head) {
  return { since: Math.max(0, whole(head) - PAGE), top: null };
}

export function canGoOlder(page) {
  return page !== null && page.since > 0;
}

// The page before `page`; the same page when there is none.
export function olderPage(page) {
  if (!canGoOlder(page)) return page;
  return { since: Math.max(0, page.since - PAGE), top: page.since };
}

// The arguments of the `journal` command for a page.
export function pageRequest(page) {
  const limit = page.top === null ? PAGE : Math.min(PAGE, page.top - page.since);
  return { since: page.since, limit };
}

// The replied entries that belong to the page, newest first.
export function pageRows(rows, page) {
  const list = Array.isArray(rows) ? rows : [];
  const inside = (r) => r !== null && typeof r === "object" && r.seq > page.since && (page.top === null || r.seq <= page.top);
  return list.filter(inside).reverse();
}

// The action tag: the op's text when there is one, else the op itself.
export function opTag(op) {
  const word = String(op ?? "");
  return { text: hasText("journal.op." + word) ? t("journal.op." + word) : word, className: "tag op-" + word };
}

// A new realm by its number and name; any other entry by the cell address it
// carries. A hidden entry carries zeros, and shows them as they came.
export function addressText(row) {
  if (row.op === "realm_create") return t("common.realmRef", { r: row.realm, name: String(row.name ?? "") });
  return `R${row.realm} · u${row.u} · v${formatInt(Number(row.v) || 0)} · ${row.lane}`;
}
