import { test } from "node:test";
import assert from "node:assert/strict";
import { allowedMoves, applyMove, exportFileName, relevel, subtreeEnd } from "./outline_rules.js";

// Entries k = 1, 2, … with the given levels; results read "k:level".
const make = (levels) => levels.map((level, i) => ({ k: i + 1, v: (i + 1) * 100000000, level, heading: null, excerpt: ["t" + (i + 1)] }));
const shape = (entries) => entries.map((e) => `${e.k}:${e.level}`).join(" ");

test("a subtree ends at the first entry that is not deeper", () => {
  const table = [
    [[1], 0, 1],
    [[1, 2, 3, 2, 1], 0, 4],
    [[1, 2, 3, 2, 1], 1, 3],
    [[1, 2, 3, 2, 1], 2, 3],
    [[1, 2, 2], 1, 2],
    [[2, 1], 0, 1],
  ];
  for (const [levels, i, end] of table) assert.equal(subtreeEnd(make(levels), i), end, `${levels} at ${i}`);
});

test("allowed moves at the ends, at the level limits and after the predecessor's level", () => {
  // [levels, i, "up down left right" as 0/1]
  const table = [
    [[1], 0, "0000"],
    [[1, 1], 0, "0100"],
    [[1, 1], 1, "1001"],
    // The last subtree cannot go down, even from its root.
    [[1, 2, 3], 0, "0000"],
    [[1, 2, 3], 2, "1010"],
    // Already one level deeper than the predecessor: no indent.
    [[1, 2], 1, "1010"],
    // A subtree holding a level-6 entry: no indent, though the root could.
    [[1, 1, 5, 6], 1, "1000"],
    [[5, 5, 6], 1, "1010"],
    [[6, 6], 1, "1010"],
    [[5, 5], 1, "1011"],
    [[1, 2, 3, 2, 1], 3, "1111"],
  ];
  for (const [levels, i, want] of table) {
    const a = allowedMoves(make(levels), i);
    const got = [a.up, a.down, a.left, a.right].map((b) => (b ? "1" : "0")).join("");
    assert.equal(got, want, `${levels} at ${i}`);
  }
  for (const i of [-1, 2]) assert.deepEqual(allowedMoves(make([1, 1]), i), { up: false, down: false, left: false, right: false });
});

test("moves take the subtree along and re-level it where it lands", () => {
  // [levels, i, move, result, new index]; null: refused.
  const table = [
    // A level-3 entry after two level-1 entries lands after the first, at 2.
    [[1, 1, 3], 2, "up", "1:1 3:2 2:1", 1],
    // Its child keeps its distance.
    [[1, 1, 3, 4], 2, "up", "1:1 3:2 4:3 2:1", 1],
    // Up past a sibling's whole subtree.
    [[1, 2, 3, 2], 3, "up", "1:1 4:2 2:2 3:3", 1],
    [[1, 2, 1, 2], 2, "up", "3:1 4:2 1:1 2:2", 0],
    // A child moved above its parent becomes a top entry.
    [[1, 2], 1, "up", "2:1 1:1", 0],
    [[1, 1], 0, "up", null],
    // Down past the next sibling with its subtree.
    [[1, 2, 1, 2], 0, "down", "3:1 4:2 1:1 2:2", 2],
    [[1, 2, 2, 3, 2], 1, "down", "1:1 3:2 4:3 2:2 5:2", 3],
    // Down past one shallower entry, becoming its child.
    [[1, 2, 1], 1, "down", "1:1 3:1 2:2", 2],
    // Landing two levels below its new predecessor: pulled up to one below.
    [[1, 3, 1], 1, "down", "1:1 3:1 2:2", 2],
    // The last subtree stays, at both ends of its own range.
    [[1, 2, 2], 0, "down", null],
    [[1, 2, 2], 2, "down", null],
    // Left and right shift the whole subtree.
    [[1, 2, 3, 2], 1, "left", "1:1 2:1 3:2 4:2", 1],
    [[1, 1, 2], 1, "right", "1:1 2:2 3:3", 1],
    [[1, 1], 0, "left", null],
    [[1, 2], 1, "right", null],
    [[1, 1, 5, 6], 1, "right", null],
    [[1, 1], 1, "sideways", null],
  ];
  for (const [levels, i, move, want, index] of table) {
    const before = make(levels);
    const copy = structuredClone(before);
    const got = applyMove(before, i, move);
    assert.deepEqual(before, copy, `${levels} ${move} ${i} left its input alone`);
    if (want === null) {
      assert.equal(got, null, `${levels} ${move} ${i}`);
      continue;
    }
    assert.equal(shape(got.entries), want, `${levels} ${move} ${i}`);
    assert.equal(got.index, index, `${levels} ${move} ${i}: index`);
  }
});

test("moved entries keep their other fields", () => {
  const got = applyMove(make([1, 1, 3]), 2, "up");
  assert.deepEqual(got.entries[1], { k: 3, v: 300000000, level: 2, heading: null, excerpt: ["t3"] });
});

test("re-levelling shifts by the first entry only and stays within 1 to 6", () => {
  const block = (levels) => levels.map((level, i) => ({ k: i + 1, level }));
  const levels = (b) => b.map((e) => e.level);
  assert.deepEqual(levels(relevel(block([4, 5, 6]), 0)), [1, 2, 3]);
  assert.deepEqual(levels(relevel(block([4, 5, 6]), 2)), [3, 4, 5]);
  // Never deeper than it was.
  assert.deepEqual(levels(relevel(block([2, 3]), 5)), [2, 3]);
  assert.deepEqual(relevel([], 1), []);
});

test("the export's file name replaces the nine forbidden characters", () => {
  const table = [
    ["U1 – Side", 1, "U1 – Side.md"],
    ['a\\b/c:d*e?f"g<h>i|j', 1, "a_b_c_d_e_f_g_h_i_j.md"],
    ["U2 – <draft>: a/b?", 2, "U2 – _draft__ a_b_.md"],
    ["", 7, "U7.md"],
    [undefined, 3, "U3.md"],
  ];
  for (const [text, u, want] of table) assert.equal(exportFileName(text, u), want, String(text));
});
