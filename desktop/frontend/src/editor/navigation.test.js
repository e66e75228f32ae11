import assert from "node:assert/strict";
import { test } from "node:test";
import {
  START_V, anchorGroups, anchorOf, groupTitle, neighbourAfterDelete, oldVersion, outlineIndexOf,
  stepTarget, vOf, versionOf, versionStep,
} from "./navigation.js";

const row = (k, n, nl = "", pending = false) => ({ v: vOf(k, n), nl, pending });
const ks = (groups) => groups.map((g) => g.k);

test("global v: anchor and version number both ways, the u-Bahn start is anchor 1 version 1", () => {
  for (const [k, n] of [[1, 1], [1, 2], [7, 100], [123456, 99999999]]) {
    const v = vOf(k, n);
    assert.deepEqual([anchorOf(v), versionOf(v)], [k, n], `${k}/${n}`);
  }
  assert.equal(START_V, 100000000);
  assert.equal(vOf(1, 1), START_V);
  assert.equal(anchorOf(199999999), 1);
  assert.equal(anchorOf(200000000), 2);
});

test("groups follow the outline; anchors missing from it take outline size + k; ties by number", () => {
  const rows = [row(2, 1), row(1, 2), row(3, 1), row(1, 1), row(5, 1), row(9, 1)];
  assert.deepEqual(ks(anchorGroups(rows, outlineIndexOf([{ k: 3 }, { k: 1 }, { k: 2 }]))), [3, 1, 2, 5, 9]);
  // Missing anchors (1, 3) come after the outline's, by number.
  assert.deepEqual(ks(anchorGroups(rows, outlineIndexOf([{ k: 9 }, { k: 5 }, { k: 2 }]))), [9, 5, 2, 1, 3]);
  // A tie (index 1 held twice) falls back to the anchor number.
  assert.deepEqual(ks(anchorGroups(rows, new Map([[9, 1], [2, 1], [5, 0], [1, 2], [3, 3]]))), [5, 2, 9, 1, 3]);
  assert.deepEqual(ks(anchorGroups(rows, new Map())), [1, 2, 3, 5, 9]);
  assert.deepEqual(ks(anchorGroups(rows, undefined)), [1, 2, 3, 5, 9]);
  const one = anchorGroups(rows, new Map()).find((g) => g.k === 1);
  assert.deepEqual(one.versions.map((r) => r.v), [vOf(1, 1), vOf(1, 2)]);
  assert.deepEqual(anchorGroups([], new Map()), []);
});

test("an outline index counts an anchor's first entry", () => {
  assert.deepEqual([...outlineIndexOf([{ k: 4 }, { k: 2 }, { k: 4 }])], [[4, 0], [2, 1]]);
  assert.equal(outlineIndexOf(null).size, 0);
});

test("group title: newest version's line, else the last non-empty one", () => {
  const cases = [
    [[row(1, 1, "a"), row(1, 2, "b")], "b"],
    [[row(1, 1, "a"), row(1, 2, "b"), row(1, 3, "")], "b"],
    [[row(1, 1, "a"), row(1, 2, ""), row(1, 3, "")], "a"],
    [[row(1, 1, ""), row(1, 2)], ""],
  ];
  for (const [rows, want] of cases) assert.equal(groupTitle(anchorGroups(rows, new Map())[0]), want);
});

test("anchor steps compare numbers, scanning in display order", () => {
  const groups = anchorGroups([row(1, 1), row(2, 1), row(2, 2), row(3, 1)], outlineIndexOf([{ k: 3 }, { k: 1 }, { k: 2 }]));
  // Order 3, 1, 2: from anchor 1 the first group in display order with a higher number is 3.
  assert.equal(stepTarget(groups, vOf(1, 1), "next"), vOf(3, 1));
  assert.equal(stepTarget(groups, vOf(1, 1), "prev"), null);
  assert.equal(stepTarget(groups, vOf(2, 1), "prev"), vOf(1, 1));
  // From 3 the last group in display order with a lower number is 2 (its newest version).
  assert.equal(stepTarget(groups, vOf(3, 1), -1), vOf(2, 2));
  assert.equal(stepTarget(groups, vOf(3, 1), 1), null);
  // From the u-Bahn's start (anchor 1 not yet a group) and from an older version.
  assert.equal(stepTarget(anchorGroups([row(2, 1)], new Map()), START_V, "next"), vOf(2, 1));
  assert.equal(stepTarget(groups, vOf(2, 1), "next"), vOf(3, 1));
  assert.equal(stepTarget([], START_V, "next"), null);
});

test("version steps stay inside the group and stop at its ends", () => {
  const groups = anchorGroups([row(1, 1), row(1, 2), row(1, 3), row(2, 1)], new Map());
  assert.equal(versionStep(groups, vOf(1, 2), "next"), vOf(1, 3));
  assert.equal(versionStep(groups, vOf(1, 2), "prev"), vOf(1, 1));
  assert.equal(versionStep(groups, vOf(1, 3), "next"), null);
  assert.equal(versionStep(groups, vOf(1, 1), "prev"), null);
  assert.equal(versionStep(groups, vOf(3, 1), "next"), null);
});

test("old version: a lower number than the group's newest, never the start or an unknown anchor", () => {
  const groups = anchorGroups([row(1, 1), row(1, 2), row(1, 5), row(2, 1)], new Map());
  assert.deepEqual(oldVersion(groups, vOf(1, 1)), { n: 1, top: 5 });
  assert.deepEqual(oldVersion(groups, vOf(1, 2)), { n: 2, top: 5 });
  assert.equal(oldVersion(groups, vOf(1, 5)), null);
  assert.equal(oldVersion(groups, vOf(2, 1)), null);
  assert.equal(oldVersion(groups, vOf(3, 1)), null);
  assert.equal(oldVersion(groups, 2), null);
});

test("neighbour after a deletion: first higher in display order, else last lower, else the start", () => {
  const order = outlineIndexOf([{ k: 4 }, { k: 1 }, { k: 6 }, { k: 3 }]);
  const groups = anchorGroups([row(4, 1), row(1, 1), row(6, 1), row(6, 2), row(3, 1)], order);
  assert.equal(neighbourAfterDelete(groups, 2), vOf(4, 1));
  assert.equal(neighbourAfterDelete(groups, 5), vOf(6, 2));
  assert.equal(neighbourAfterDelete(groups, 7), vOf(3, 1));
  // The deleted group itself may still be in the list; it is never the target.
  assert.equal(neighbourAfterDelete(groups, 6), vOf(3, 1));
  assert.equal(neighbourAfterDelete([], 1), START_V);
});
