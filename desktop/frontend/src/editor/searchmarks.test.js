import assert from "node:assert/strict";
import { test } from "node:test";
import { searchHitRanges } from "./searchmarks.js";

const w = (text) => ({ text, kind: "word" });
const hits = (text, terms) => searchHitRanges(text, terms).map(([a, b]) => text.slice(a, b));

test("word, prefix and part terms find whole words, word starts and any place", () => {
  const text = "cat concat cats Cat_x CAT.";
  assert.deepEqual(hits(text, [w("cat")]), ["cat", "CAT"]);
  // The start of "cats" and of "Cat_x"; not the end of "concat".
  assert.deepEqual(searchHitRanges(text, [{ text: "cat", kind: "prefix" }]), [[0, 3], [11, 14], [16, 19], [22, 25]]);
  assert.deepEqual(hits(text, [{ text: "cat", kind: "part" }]), ["cat", "cat", "cat", "Cat", "CAT"]);
  // Digits and "_" are word characters; punctuation is not.
  assert.deepEqual(hits("x1 x x_ (x)", [w("x")]), ["x", "x"]);
});

test("phrases need non-word characters between their words", () => {
  const phrase = { text: "red curtains", kind: "phrase" };
  assert.deepEqual(hits("Red  curtains, red-curtains, redcurtains", [phrase]), ["Red  curtains", "red-curtains"]);
  // Punctuation inside the term only separates words.
  assert.deepEqual(hits("red curtains", [w("red,curtains!")]), ["red curtains"]);
  assert.deepEqual(searchHitRanges("text", [w("  "), w("!!"), { text: "", kind: "part" }]), []);
  assert.deepEqual(searchHitRanges("text", []), []);
});

test("folding: case, sharp s, final and long s, mapped back to the text", () => {
  assert.deepEqual(hits("Die STRASSE und die Straße", [w("straße")]), ["STRASSE", "Straße"]);
  assert.deepEqual(hits("GROẞE", [w("grosse")]), ["GROẞE"]);
  // "ß" covers both folded characters: a part match of one "s" marks it whole.
  assert.deepEqual(searchHitRanges("aßb", [{ text: "s", kind: "part" }]), [[1, 2]]);
  assert.deepEqual(hits("ΛΟΓΟΣ λογος", [w("λογοσ")]), ["ΛΟΓΟΣ", "λογος"]);
  assert.deepEqual(hits("Weſt", [w("west")]), ["Weſt"]);
  // Characters outside the basic plane keep their place.
  assert.deepEqual(hits("😀 cat 😀cat", [w("cat")]), ["cat", "cat"]);
});

test("CJK runs match inside CJK text; neighbouring CJK counts as a word boundary", () => {
  assert.deepEqual(hits("赤いカーテンを買った", [w("カーテン")]), ["カーテン"]);
  assert.deepEqual(hits("買ったcatです", [w("cat")]), ["cat"]);
  // A mixed term: runs of different kinds may touch.
  assert.deepEqual(hits("新しいiPhone15を", [w("iphone15")]), ["iPhone15"]);
  assert.deepEqual(hits("東京tower", [w("東京 tower")]), ["東京tower"]);
  // A single CJK character in a term of several runs stands alone.
  assert.deepEqual(hits("本abc 本本abc", [w("本 abc")]), ["本abc"]);
  assert.deepEqual(hits("한국어 텍스트", [w("국어")]), ["국어"]);
});

test("overlapping and touching matches merge; ranges are sorted", () => {
  assert.deepEqual(searchHitRanges("abcdef", [{ text: "cde", kind: "part" }, { text: "abc", kind: "part" }]), [[0, 5]]);
  assert.deepEqual(searchHitRanges("abcdef", [{ text: "ab", kind: "part" }, { text: "cd", kind: "part" }]), [[0, 4]]);
  assert.deepEqual(searchHitRanges("ab cd ab", [w("cd"), w("ab")]), [[0, 2], [3, 5], [6, 8]]);
  // Terms are plain text, not patterns.
  assert.deepEqual(hits("a.c abc (x)", [{ text: "a.c", kind: "part" }, { text: "(x", kind: "part" }]), ["a.c", "(x"]);
  // Hyphens and slashes too: a hyphenated part or prefix once broke the pattern.
  assert.deepEqual(hits("re-do redo a/b", [{ text: "re-do", kind: "part" }, { text: "a/b", kind: "prefix" }]), ["re-do", "a/b"]);
  assert.deepEqual(hits("e-mail email", [w("e-mail")]), ["e-mail"]);
});
