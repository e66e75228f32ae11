import { test } from "node:test";
import assert from "node:assert/strict";
import { setLanguage } from "../texts/texts.js";
import { addressText, canGoOlder, headOf, newestPage, olderPage, opTag, pageRequest, pageRows } from "./journal_rules.js";

setLanguage("en");

// A journal numbered 1..n answering as the command does: the entries above
// `since`, oldest first, at most `limit`.
const journal = (n) => (since, limit) => {
  const rows = [];
  for (let seq = since + 1; seq <= n && rows.length < limit; seq++) rows.push({ seq });
  return rows;
};

// The pages from the newest back to the oldest, each as "first-last" of
// its rows newest first, with "+" when Older is enabled.
function walk(head, entries = head) {
  const read = journal(entries);
  const shown = [];
  let page = newestPage(head);
  for (let guard = 0; guard < 20; guard++) {
    const { since, limit } = pageRequest(page);
    const rows = pageRows(read(since, limit), page);
    shown.push((rows.length ? `${rows[0].seq}-${rows.at(-1).seq}` : "none") + (canGoOlder(page) ? "+" : ""));
    if (!canGoOlder(page)) return shown;
    page = olderPage(page);
  }
  throw new Error("the pages never end");
}

test("paging: the newest 200 first, then 200 back at a time, and the oldest page repeats nothing", () => {
  const table = [
    [0, ["none"]],
    [1, ["1-1"]],
    [150, ["150-1"]],
    [199, ["199-1"]],
    [200, ["200-1"]],
    [201, ["201-2+", "1-1"]],
    [400, ["400-201+", "200-1"]],
    [450, ["450-251+", "250-51+", "50-1"]],
    [1000, ["1000-801+", "800-601+", "600-401+", "400-201+", "200-1"]],
  ];
  for (const [head, pages] of table) assert.deepEqual(walk(head), pages, `head ${head}`);
});

test("entries written after the head was read stay off the newest page", () => {
  assert.deepEqual(walk(450, 460), ["450-251+", "250-51+", "50-1"]);
  assert.deepEqual(pageRequest(newestPage(450)), { since: 250, limit: 200 });
});

test("the oldest page asks only for what lies below the page after it", () => {
  const oldest = olderPage(olderPage(newestPage(450)));
  assert.deepEqual(oldest, { since: 0, top: 50 });
  assert.deepEqual(pageRequest(oldest), { since: 0, limit: 50 });
  // A reply with more than the page holds is cut to the page.
  assert.deepEqual(pageRows([{ seq: 49 }, { seq: 50 }, { seq: 51 }, { seq: 52 }], oldest).map((r) => r.seq), [50, 49]);
  assert.deepEqual(olderPage(oldest), oldest);
});

test("the journal head of session_info, 0 when there is none or it is not a count", () => {
  const table = [
    [{ journal_head: 450 }, 450],
    [{ journal_head: 0 }, 0],
    [{}, 0],
    [null, 0],
    [undefined, 0],
    [{ journal_head: -5 }, 0],
    [{ journal_head: "12" }, 0],
    [{ journal_head: 1.5 }, 0],
  ];
  for (const [info, head] of table) assert.equal(headOf(info), head, JSON.stringify(info));
});

test("a row's address: a new realm by number and name, every other entry as the cell it carries", () => {
  const row = (op, more = {}) => ({ seq: 1, op, realm: 3, u: 2, v: 100000001, lane: "NR", user: "ann", ts_ms: 0, name: "", ...more });
  const table = [
    [row("put"), "R3 · u2 · v100,000,001 · NR"],
    [row("delete", { lane: "NL" }), "R3 · u2 · v100,000,001 · NL"],
    [row("realm_create", { name: "Book", u: 0, v: 0 }), "R3 “Book”"],
    // Names go in as they are, placeholders and markup included.
    [row("realm_create", { name: "<b>{r}</b>" }), "R3 “<b>{r}</b>”"],
    // A hidden entry carries nothing but zeros.
    [row("hidden", { realm: 0, u: 0, v: 0, lane: "NL" }), "R0 · u0 · v0 · NL"],
  ];
  for (const [r, text] of table) assert.equal(addressText(r), text, r.op);
});

test("the action tag: the op's text where there is one, else the op word", () => {
  const table = [
    ["put", "written"],
    ["delete", "deleted"],
    ["realm_create", "realm created"],
    ["hidden", "hidden"],
    ["toString", "toString"],
  ];
  for (const [op, text] of table) assert.deepEqual(opTag(op), { text, className: "tag op-" + op }, op);
});
