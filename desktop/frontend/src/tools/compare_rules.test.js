import { test } from "node:test";
import assert from "node:assert/strict";
import {
  openPlace, pickU, showsPackageList, sideArg, sideReady, sizeText, storeSide, summaryCounts, swapped, withGaps,
} from "./compare_rules.js";

// "=" an unchanged line, "-" a removed one, "+" an added one; the result
// reads each shown line's sign and "[n]" for a gap of n lines.
function lines(shape) {
  let l = 0;
  let r = 0;
  return [...shape].map((c, i) => {
    const op = c === "=" ? " " : c;
    if (op !== "+") l++;
    if (op !== "-") r++;
    return { op, left: op === "+" ? null : l, right: op === "-" ? null : r, text: "line " + i };
  });
}
const shown = (shape) => withGaps(lines(shape)).map((x) => (x.gap !== undefined ? `[${x.gap}]` : x.line.op === " " ? "=" : x.line.op)).join("");

test("unchanged runs keep three lines of context on each side of a change; longer ones show a gap", () => {
  const table = [
    // Between two changes: 8 keep 3 + 3 and leave out 2; 7 are shown whole.
    ["-========+", "-===[2]===+"],
    ["-=======+", "-=======+"],
    // At the start only the lines before the first change count.
    ["=====+", "[2]===+"],
    ["====+", "====+"],
    // At the end only the lines after the last change.
    ["+=====", "+===[2]"],
    ["-====", "-===="],
    // Long runs on both ends and in the middle.
    ["==========-==========+==========", "[7]===-===[4]===+===[7]"],
    // Changes next to each other, no run between them.
    ["-+-+", "-+-+"],
    // Nothing changed: no change to keep context for.
    ["=", "="],
    ["===", "[3]"],
    ["", ""],
  ];
  for (const [shape, want] of table) assert.equal(shown(shape), want, shape);
  // The kept lines are the lines themselves, in order.
  const got = withGaps(lines("=====+"));
  assert.deepEqual(got.slice(1).map((x) => x.line.left), [3, 4, 5, null]);
});

test("a side's u-Bahn: the wanted one when listed, else the right side's last of several, else the first", () => {
  const five = [1, 2, 3, 4, 5].map((u) => ({ u, short: "" }));
  const table = [
    [five, 3, false, 3],
    [five, 0, false, 1],
    [five, 0, true, 5],
    [five, 9, true, 5],
    [five, 2, true, 2],
    [[{ u: 4 }], 0, true, 4],
    [[], 3, false, 0],
    [null, 0, true, 0],
  ];
  for (const [list, u, right, want] of table) assert.equal(pickU(list, u, right), want, `${u} ${right}`);
});

test("sides: what is sent, when a side is ready, swapping keeps each side whole", () => {
  const store = storeSide(2, 5);
  const pkg = { ...storeSide(2, 1), kind: "package", pu: 3, path: "/tmp/a.ovlp", ulist: [{ u: 3 }, { u: 4 }] };
  assert.deepEqual(sideArg(store), { kind: "ubahn", realm: 2, u: 5 });
  assert.deepEqual(sideArg(pkg), { kind: "package", path: "/tmp/a.ovlp", u: 3 });
  const ready = [
    [store, true],
    [storeSide(0, 1), false],
    [storeSide(1, 0), false],
    [pkg, true],
    [{ ...pkg, path: "  " }, false],
    [{ ...pkg, pu: 0 }, true],
  ];
  for (const [side, want] of ready) assert.equal(sideReady(side), want, JSON.stringify(side));
  assert.deepEqual(swapped({ left: pkg, right: store }), { left: store, right: pkg });
  assert.equal(showsPackageList(pkg), true);
  assert.equal(showsPackageList({ ...pkg, ulist: [{ u: 3 }] }), false);
  assert.equal(showsPackageList({ ...store, ulist: [{ u: 1 }, { u: 2 }] }), false);
});

test("the summary counts statuses and attachment rows; only equal entries tell nothing else", () => {
  const result = {
    entries: [{ status: "new" }, { status: "changed" }, { status: "changed" }, { status: "missing" }],
    attachments: [{ status: "new" }],
    same: 7,
  };
  assert.deepEqual(summaryCounts(result), { n: 4, new: 1, missing: 1, changed: 2, same: 7, att: 1 });
  assert.deepEqual(summaryCounts({ entries: [], attachments: [{ status: "missing" }], same: 0 }), {
    n: 0, new: 0, missing: 0, changed: 0, same: 0, att: 1,
  });
  assert.equal(summaryCounts({ entries: [], attachments: [], same: 3 }), null);
});

test("a double click opens the right side, else the left, never a package or a side without the entry", () => {
  const a = storeSide(1, 1);
  const b = storeSide(1, 2);
  const pkg = { ...storeSide(0, 1), kind: "package", path: "/p.ovlp" };
  const table = [
    ["changed", a, b, { realm: 1, u: 2 }],
    ["new", a, b, { realm: 1, u: 2 }],
    ["missing", a, b, { realm: 1, u: 1 }],
    ["changed", a, pkg, { realm: 1, u: 1 }],
    ["new", a, pkg, null],
    ["missing", pkg, b, null],
    ["changed", pkg, pkg, null],
  ];
  for (const [status, left, right, want] of table) assert.deepEqual(openPlace({ status }, left, right), want, `${status}`);
});

test("attachment sizes show a dash where a side has none", () => {
  const fmt = (n) => `${n} B`;
  assert.deepEqual([sizeText(null, fmt), sizeText(undefined, fmt), sizeText(0, fmt), sizeText(12, fmt)], ["–", "–", "0 B", "12 B"]);
});
