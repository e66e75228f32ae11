import assert from "node:assert/strict";
import { test } from "node:test";
import { DIFF_LIMIT, addressLine, isCellChanged, lineDiff } from "./conflict.js";

const show = (rows) => rows.map((r) => ({ same: " ", server: "-", mine: "+" })[r.kind] + r.text);

test("the line difference keeps common lines and puts server lines first on ties", () => {
  const cases = [
    ["a\nb\nc", "a\nb\nc", [" a", " b", " c"]],
    ["a\nb\nc", "a\nc", [" a", "-b", " c"]],
    ["a\nc", "a\nb\nc", [" a", "+b", " c"]],
    // A changed line: the server's line comes before the own one.
    ["a\nold\nc", "a\nnew\nc", [" a", "-old", "+new", " c"]],
    ["x", "y", ["-x", "+y"]],
    // Empty texts are one empty line each.
    ["", "", [" "]],
    ["", "a", ["-", "+a"]],
    ["a\n", "a", [" a", "-"]],
    // The longest common part wins over the earliest match.
    ["a\nb\nc\nd", "c\nd\na", ["-a", "-b", " c", " d", "+a"]],
    ["1\n2\n3\n4\n5", "1\n3\n2\n5", [" 1", "-2", " 3", "-4", "+2", " 5"]],
  ];
  for (const [server, own, want] of cases) assert.deepEqual(show(lineDiff(server, own)), want, JSON.stringify([server, own]));
});

test("above the size limit every server line comes first, then every own line", () => {
  // 2001 × 2000 lines are more than 4,000,000 pairs; 2000 × 2000 are not.
  const lines = (n, p) => Array.from({ length: n }, (_, i) => p + (i % 3)).join("\n");
  const big = lineDiff(lines(2001, "s"), lines(2000, "s"));
  assert.ok(2001 * 2000 > DIFF_LIMIT);
  assert.equal(big.length, 4001);
  assert.ok(big.slice(0, 2001).every((r) => r.kind === "server"));
  assert.ok(big.slice(2001).every((r) => r.kind === "mine"));
  assert.equal(big[2001].text, "s0");
  // At the limit the table is still built: equal texts are all common.
  const atLimit = lineDiff(lines(2000, "s"), lines(2000, "s"));
  assert.equal(atLimit.length, 2000);
  assert.ok(atLimit.every((r) => r.kind === "same"));
});

test("the address line and the changed-cell error", () => {
  assert.equal(addressLine({ realm: 3, u: 1, v: 100000000 }, "NL"), `R3 · u1 · v${(100000000).toLocaleString("de-DE")} · NL`);
  const err = { code: "CONFLICT", key: "CONFLICT.cell_changed", message: "R3 u1 v1 NL: changed", params: { addr: "R3 u1 v1 NL" } };
  assert.equal(isCellChanged(err), true);
  assert.equal(isCellChanged(JSON.stringify(err)), true);
  assert.equal(isCellChanged({ code: "CONFLICT", message: "x" }), false);
  assert.equal(isCellChanged("CONFLICT: x"), false);
  assert.equal(isCellChanged(null), false);
});
