// Anchor steps in the workspace on a u-Bahn of 10,000 anchors against one
// of 10 in the same realm, single store, real back end through the bridge,
// same page and run: the workspace's timing hook gives each step's time
// from the click to both panes painted ("GESAMT") and from the move's end
// to the painting ("bis gezeichnet"). The medians of warm steps are
// compared; goal: at most 1.5x. The first step after the store was opened
// by a fresh process is reported apart (its first read of a large u-Bahn
// is slow).
//
// usage: ORV_FRONTEND_DIST=DIST node bench/anchorstep.bench.mjs (or bench/run.mjs)
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { START_V, STORE, buildStore, median, ms, openWorkspace } from "./workspace.mjs";

const GOAL = 1.5;
const ROUNDS = 4;
const STEPS = 9; // per round and u-Bahn: anchor 1 to 10, or back
const WARMUP = 5;
const dist = process.env.ORV_FRONTEND_DIST;

function fail(text) {
  process.stderr.write("anchor-step bench: " + text + "\n");
  process.exit(1);
}

if (!dist) fail("usage: ORV_FRONTEND_DIST=DIST node bench/anchorstep.bench.mjs");
let problem = null;
const work = mkdtempSync(join(tmpdir(), "orvalin-anchorstep-"));
const dir = join(work, "store");
let h;
try {
  const built = await buildStore(dir, STORE);
  const opened = await openWorkspace(dist, dir, { realm: 2, u: 1, v: START_V });
  h = opened.h;
  const page = opened.page;
  const figures = await page.evaluate(
    async ({ rounds, steps, warmup }) => {
      const first = await bench.step(1);
      for (let i = 0; i < warmup; i++) await bench.step(1);
      const big = [];
      const small = [];
      // The u-Bahns take turns; each round starts both at their first anchor.
      for (let r = 0; r < rounds; r++) {
        await bench.choose("u-sel", 1);
        for (let i = 0; i < steps; i++) big.push(await bench.step(1));
        await bench.choose("u-sel", 2);
        for (let i = 0; i < steps; i++) small.push(await bench.step(1));
      }
      const groups = document.querySelectorAll(".addressbar .a-sel option").length;
      return { first, big, small, groups };
    },
    { rounds: ROUNDS, steps: STEPS, warmup: WARMUP },
  );
  if (figures.groups !== 10) throw new Error(`the last u-Bahn stepped on lists ${figures.groups} anchors, not 10`);
  const bigTotal = median(figures.big.map((s) => s.total));
  const smallTotal = median(figures.small.map((s) => s.total));
  const ratio = bigTotal / smallTotal;
  const n = ROUNDS * STEPS;
  process.stdout.write(
    `anchor steps, single store through the bridge (store of ${built.realms[1].ubahns[0].anchors} + ` +
      `${built.realms[1].ubahns[1].anchors} anchors built in ${(built.ms / 1000).toFixed(1)} s):\n` +
      `  first step after opening (10,000 anchors)  ${ms(figures.first.total)} (painted ${figures.first.painted.toFixed(1)} ms after the move)\n` +
      `  u-Bahn of 10,000 anchors, median of ${n}   ${ms(bigTotal)} (painted ${median(figures.big.map((s) => s.painted)).toFixed(1)} ms after the move)\n` +
      `  u-Bahn of 10 anchors, median of ${n}       ${ms(smallTotal)} (painted ${median(figures.small.map((s) => s.painted)).toFixed(1)} ms after the move)\n` +
      `  ratio ${ratio.toFixed(2)}x (goal: at most ${GOAL}x) ${ratio <= GOAL ? "met" : "NOT met"}\n`,
  );
  if (!Number.isFinite(ratio)) throw new Error("no steps were measured");
  if (h.errors.length > 0) throw new Error("the page reported errors: " + h.errors.join("; "));
} catch (e) {
  problem = e instanceof Error ? e.stack : String(e);
} finally {
  if (h) await h.close();
  rmSync(work, { recursive: true, force: true });
}
if (problem) fail(problem);
