// Mr. Limiter's chance: the one random source and the one clock the health
// view draws from (text choice, the question box, visits, clicks, the
// history presets' "today"). The page's own source and clock serve unless a
// test sets others; a seeded source makes a dialogue repeatable.

const PAGE = Object.freeze({ random: () => Math.random(), now: () => Date.now() });

let current = PAGE;

export const chance = Object.freeze({
  random: () => current.random(),
  now: () => current.now(),
});

// `random`: a function giving numbers in [0, 1) or a seed for
// seededRandom; `now`: a function giving epoch milliseconds or a fixed
// time. What is left out keeps the page's. setLimiterChance() goes back to
// the page's source and clock.
export function setLimiterChance({ random = null, now = null } = {}) {
  const source = typeof random === "number" ? seededRandom(random) : typeof random === "function" ? random : PAGE.random;
  const clock = typeof now === "number" ? () => now : typeof now === "function" ? now : PAGE.now;
  current = { random: source, now: clock };
}

// A small repeatable generator (mulberry32) over a 32-bit seed.
export function seededRandom(seed) {
  let a = Number(seed) >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
