import { test } from "node:test";
import assert from "node:assert/strict";
import { chance, seededRandom, setLimiterChance } from "./limiter_chance.js";

test("a seed repeats its draws, in [0, 1); another seed draws others", () => {
  const take = (r, n) => Array.from({ length: n }, () => r());
  const a = take(seededRandom(42), 1000);
  assert.deepEqual(take(seededRandom(42), 1000), a);
  assert.notDeepEqual(take(seededRandom(43), 1000), a);
  assert.ok(a.every((x) => x >= 0 && x < 1));
  // Spread over the range, not stuck in one part of it.
  const tenths = new Set(a.map((x) => Math.floor(x * 10)));
  assert.equal(tenths.size, 10);
});

test("the view's source and clock: set by a test, back to the page's without", () => {
  setLimiterChance({ random: 7, now: 1700000000000 });
  const first = [chance.random(), chance.random()];
  assert.equal(chance.now(), 1700000000000);
  setLimiterChance({ random: 7, now: () => 5 });
  assert.deepEqual([chance.random(), chance.random()], first);
  assert.equal(chance.now(), 5);
  setLimiterChance({ random: () => 0.25 });
  assert.equal(chance.random(), 0.25);
  const before = Date.now();
  assert.ok(chance.now() >= before, "the page's clock");
  setLimiterChance();
  const r = chance.random();
  assert.ok(r >= 0 && r < 1);
  assert.ok(Math.abs(chance.now() - Date.now()) < 1000);
});
