import assert from "node:assert/strict";
import { test } from "node:test";
import { formatFixed, formatMs } from "../core/format.js";
import { plural, setLanguage, translate as t } from "../texts/texts.js";
import {
  composeQuery,
  openPayload,
  placePieces,
  positionText,
  readOptions,
  resultTerms,
  settleTargets,
  snippetPieces,
  statusText,
  targetOptions,
  targetWindow,
  workspaceLabels,
} from "./search_rules.js";

setLanguage("en");

test("the query sent: trimmed text, then lane, older versions and the current realm", () => {
  const pos = { realm: 4, u: 2, v: 100000000 };
  const table = [
    ["  red  ", {}, "red"],
    ["red", { lane: "NR", old: true }, "red side:NR old:yes"],
    ["red", { lane: "NL" }, "red side:NL"],
    ["red", { here: true, pos }, "red realm:4"],
    ["red", { lane: "NR", old: true, here: true, pos }, "red side:NR old:yes realm:4"],
    // The realm only with a position; the option off adds nothing.
    ["red", { here: true, pos: null }, "red"],
    ["red", { here: false, pos }, "red"],
    // Nothing at all for an empty or blank field, whatever the options.
    ["", { lane: "NR", old: true, here: true, pos }, ""],
    [" \t\n", { lane: "NL" }, ""],
    // An unknown lane is no lane.
    ["red", { lane: "XX" }, "red"],
  ];
  for (const [text, opts, want] of table) assert.equal(composeQuery(text, opts), want, JSON.stringify([text, opts]));
});

test("saved options: missing, unreadable or misshapen values give the defaults", () => {
  const stored = {
    "orvalin.search.query": "curtain",
    "orvalin.search.lane": "NR",
    "orvalin.search.pin": false,
    "orvalin.search.here": "yes",
    "orvalin.search.old": true,
  };
  const read = (key, fallback) => (Object.hasOwn(stored, key) ? stored[key] : fallback);
  assert.deepEqual(readOptions(read), { query: "curtain", lane: "NR", pin: false, here: false, old: true });
  assert.deepEqual(readOptions(() => null), { query: "", lane: "", pin: true, here: false, old: false });
  assert.deepEqual(readOptions((key, fallback) => (key.endsWith("lane") ? "XL" : fallback)).lane, "");
  const throwing = () => {
    throw new Error("storage off");
  };
  assert.deepEqual(readOptions(throwing), { query: "", lane: "", pin: true, here: false, old: false });
});

test("targets: main first, then ws by number; gone windows fall back", () => {
  assert.deepEqual(workspaceLabels(["search", "ws-10", "pane-main-NL", "ws-2", "main", "diff", "ws-x", "ws-3"]), ["main", "ws-2", "ws-3", "ws-10"]);
  assert.deepEqual(workspaceLabels(["ws-1", "pane-ws-1-NR"]), ["ws-1"]);
  assert.deepEqual(workspaceLabels(null), []);
  const open = ["main", "ws-2"];
  assert.deepEqual(settleTargets({ target: "ws-3", lastFocused: "ws-3" }, open), { target: "auto", lastFocused: "main" });
  assert.deepEqual(settleTargets({ target: "ws-2", lastFocused: "ws-2" }, open), { target: "ws-2", lastFocused: "ws-2" });
  assert.deepEqual(settleTargets({ target: "auto", lastFocused: "main" }, []), { target: "auto", lastFocused: "main" });
  assert.deepEqual(targetOptions(open, "ws-2", t), [
    { value: "auto", text: "Automatic (Window 2)" },
    { value: "main", text: "Main window" },
    { value: "ws-2", text: "Window 2" },
  ]);
  assert.equal(targetOptions(open, "main", t)[0].text, "Automatic (Main window)");
  assert.equal(targetWindow("auto", "ws-2"), "ws-2");
  assert.equal(targetWindow("main", "ws-2"), "main");
});

test("status line: counts, more than shown without digit grouping, time and a fresh index", () => {
  const fmt = { t, plural, formatMs, formatFixed };
  const table = [
    [{ total: 1, ms: 2.5 }, 1, "1 match · 2.5 ms"],
    [{ total: 0, ms: 12 }, 0, "0 matches · 12 ms"],
    [{ total: 1200, ms: 40 }, 1200, "1,200 matches · 40 ms"],
    [{ total: 1000, ms: 3 }, 300, "300 of 1000 matches · 3 ms"],
    [{ total: 25000, ms: 81.4 }, 300, "300 of 25000 matches · 81 ms"],
    [{ total: 3, ms: 1, built: { docs: 1, ms: 250 } }, 3, "3 matches · 1 ms · Search index built: 1 text in 0.3 s"],
    [{ total: 3, ms: 1, built: { docs: 2048, ms: 1234 } }, 3, "3 matches · 1 ms · Search index built: 2,048 texts in 1.2 s"],
    [{ total: 3, ms: 1, built: null }, 3, "3 matches · 1 ms"],
  ];
  for (const [result, shown, want] of table) assert.equal(statusText(result, shown, fmt), want, JSON.stringify(result));
  assert.equal(positionText(-1, 5), "–");
  assert.equal(positionText(0, 5), "1 / 5");
  assert.equal(positionText(4, 5), "5 / 5");
  assert.equal(positionText(5, 5), "–");
});

test("a hit's place line: realm, u-line, anchor and version, badges", () => {
  const text = (hit) => placePieces(hit, t).map((p) => (p.text !== undefined ? p.text : `[${p.badge}|${p.cls}]`)).join("");
  const base = { realm: 2, realm_name: "Book", u: 7, u_name: "Side", kind: "text", v: 3 * 100000000 + 4, lane: "NR", current: true, title: "Intro" };
  assert.equal(text(base), "Book · U7 – Side · Anchor 3 – Intro · V5[NR|lane-NR]");
  assert.equal(text({ ...base, realm_name: "", u_name: "", title: "" }), "R2 · U7 · Anchor 3 · V5[NR|lane-NR]");
  assert.equal(text({ ...base, lane: "NL", current: false, local: true }), "Book · U7 – Side · Anchor 3 – Intro · V5[NL|lane-NL][older version|badge-old][local|badge-accent]");
  assert.equal(text({ ...base, v: 100000000 }), "Book · U7 – Side · Anchor 1 – Intro · V1[NR|lane-NR]");
  assert.equal(text({ ...base, kind: "name", v: 2, title: "" }), "Book · U7 – Side · [U-line name|badge-name]");
});

test("terms from a result, snippets and the payload of an opened hit", () => {
  assert.deepEqual(resultTerms({ terms: [{ text: "red", kind: "word" }, { text: "cur", kind: "prefix" }, { bad: 1 }], marks: ["x"] }), [
    { text: "red", kind: "word" },
    { text: "cur", kind: "prefix" },
  ]);
  // Without terms the marks are parts; without either nothing is marked.
  assert.deepEqual(resultTerms({ marks: ["red", 3] }), [{ text: "red", kind: "part" }]);
  assert.deepEqual(resultTerms({}), []);
  assert.deepEqual(resultTerms(null), []);
  assert.deepEqual(snippetPieces([["… ", false], ["Red", true], [" curtains", false], "junk", [1, true]]), [
    ["… ", false],
    ["Red", true],
    [" curtains", false],
  ]);
  const hit = { realm: 1, u: 2, v: 100000001, lane: "NL", kind: "text", score: 3, snippet: [], title: "x" };
  assert.deepEqual(openPayload(hit, [{ text: "red", kind: "word" }]), {
    realm: 1,
    u: 2,
    v: 100000001,
    lane: "NL",
    kind: "text",
    marks: [{ text: "red", kind: "word" }],
  });
});
