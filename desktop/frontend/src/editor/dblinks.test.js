import assert from "node:assert/strict";
import { test } from "node:test";
import { addressText, findLinks, formatLink, linkAt, parseAddressInput, parseLinkAtStart, validLabel } from "./dblinks.js";

const strip = (links) => links.map(({ realm, u, v, label }) => ({ realm, u, v, label }));

test("links found in a text: valid ones with their ranges, invalid ones left out", () => {
  const cases = [
    ["[[R1 u1 v100000000]]", [{ realm: 1, u: 1, v: 100000000, label: null }]],
    ["[[R2 u3 v4  Notes on it   ]]", [{ realm: 2, u: 3, v: 4, label: "Notes on it" }]],
    ["[[ R2\tu3 v4 ]]", [{ realm: 2, u: 3, v: 4, label: null }]],
    ["[[R0 u1 v1]]", []],
    ["[[R1 u0 v1]] [[R1 u1 v000]]", []],
    ["[[R1 u1 v1234567890123456]]", []],
    ["[[R1 u1 v123456789012345]]", [{ realm: 1, u: 1, v: 123456789012345, label: null }]],
    ["[[r1 u1 v1]]", []],
    ["[[R1 u1 v1 a]b]]", []],
    ["[[R1 u1 v1x]]", []],
    ["[[R1 u1 v1 one\ntwo]]", []],
    ["a [[R1 u2 v3]] b [[R4 u5 v6 second]]", [{ realm: 1, u: 2, v: 3, label: null }, { realm: 4, u: 5, v: 6, label: "second" }]],
    ["[[R1 u1 v1 first]] rest]]", [{ realm: 1, u: 1, v: 1, label: "first" }]],
  ];
  for (const [text, want] of cases) assert.deepEqual(strip(findLinks(text)), want, text);
  const [a, b] = findLinks("a [[R1 u2 v3]] b [[R4 u5 v6 x]]");
  assert.deepEqual([a.from, a.to, b.from, b.to], [2, 14, 17, 31]);
});

test("the link at a position includes both ends of its range", () => {
  const text = "x [[R1 u2 v3]] y";
  assert.equal(linkAt(text, 1), null);
  assert.equal(linkAt(text, 2).v, 3);
  assert.equal(linkAt(text, 14).v, 3);
  assert.equal(linkAt(text, 15), null);
});

test("address input: a bare address in any case and separators, or one whole link", () => {
  const addr = (realm, u, v, label = null) => ({ addr: { realm, u, v }, label });
  const cases = [
    ["R1 u2 v3", addr(1, 2, 3)],
    ["  r 1, U 2 · v 3  ", addr(1, 2, 3)],
    ["r1,u2,v3", addr(1, 2, 3)],
    ["[[R1 u2 v3 Label]]", addr(1, 2, 3, "Label")],
    [" [[R1 u2 v3]] ", addr(1, 2, 3)],
    ["R0 u2 v3", null],
    ["R1 u2 v3 extra", null],
    ["R1u2v3", null],
    ["[[R1 u2 v3]] and more", null],
    ["[[R1 u2 v3]][[R1 u2 v4]]", null],
    ["", null],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseAddressInput(text), want, JSON.stringify(text));
});

test("a link at the start of a text looks no further than the first closing brackets", () => {
  assert.deepEqual(strip([parseLinkAtStart("[[R1 u2 v3 l]] tail")]), [{ realm: 1, u: 2, v: 3, label: "l" }]);
  assert.equal(parseLinkAtStart("[[R1 u2 v3 l] tail"), null);
  assert.equal(parseLinkAtStart(" [[R1 u2 v3]]"), null);
  assert.equal(parseLinkAtStart("[[x]] [[R1 u2 v3]]"), null);
  assert.equal(parseLinkAtStart("[[R1 u2 v3 l]"), null);
});

test("formatting a link normalises the label and refuses brackets and line breaks", () => {
  const a = { realm: 1, u: 2, v: 3 };
  assert.equal(addressText(a), "R1 u2 v3");
  assert.equal(formatLink(a, null), "[[R1 u2 v3]]");
  assert.equal(formatLink(a, "   "), "[[R1 u2 v3]]");
  assert.equal(formatLink(a, "  two\n  lines \r\n here "), "[[R1 u2 v3 two lines here]]");
  assert.equal(formatLink(a, "a]b"), null);
  assert.equal(validLabel("a]b"), false);
  assert.equal(validLabel("a\rb"), false);
  assert.equal(validLabel("a [b"), true);
});
