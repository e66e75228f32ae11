// Choosing a realm in the workspace whose first u-Bahn holds 10,000
// anchors, from the choice to the workspace painted at its first anchor
// (the timing hook's painting of the last move it caused), against the
// `anchors` command of that u-Bahn alone, both from the same page through
// the bridge, taking turns. The medians are compared; goal: at most 2x.
//
// usage: ORV_FRONTEND_DIST=DIST node bench/realmchoice.bench.mjs (or bench/run.mjs)
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { START_V, STORE, buildStore, median, ms, openWorkspace } from "./workspace.mjs";

const GOAL = 2;
const RUNS = 7;
const dist = process.env.ORV_FRONTEND_DIST;

function fail(text) {
  process.stderr.write("realm-choice bench: " + text + "\n");
  process.exit(1);
}

if (!dist) fail("usage: ORV_FRONTEND_DIST=DIST node bench/realmchoice.bench.mjs");
let problem = null;
const work = mkdtempSync(join(tmpdir(), "orvalin-realmchoice-"));
const dir = join(work, "store");
let h;
try {
  const built = await buildStore(dir, STORE);
  const opened = await openWorkspace(dist, dir, { realm: 1, u: 1, v: START_V });
  h = opened.h;
  const page = opened.page;
  const figures = await page.evaluate(async (runs) => {
    const addr = () => document.querySelector(".addressbar .a-sel option:checked")?.textContent ?? "";
    const chosen = [];
    const alone = [];
    let rows = 0;
    let shown = "";
    // One warm-up of each, then turns.
    for (let i = 0; i <= runs; i++) {
      const r = await bench.choose("realm-sel", 2);
      shown = addr();
      const groups = document.querySelectorAll(".addressbar .a-sel option").length;
      await bench.choose("realm-sel", 1);
      const t0 = performance.now();
      rows = (await bench.api.anchors(2, 1)).length;
      const t1 = performance.now();
      if (i === 0) continue;
      chosen.push({ ms: r.ms, move: r.last.total, moves: r.moves, groups });
      alone.push(t1 - t0);
    }
    return { chosen, alone, rows, shown };
  }, RUNS);
  const choice = median(figures.chosen.map((c) => c.ms));
  const anchors = median(figures.alone);
  const ratio = choice / anchors;
  if (figures.rows !== 10000) throw new Error(`anchors gave ${figures.rows} rows, not 10000`);
  const groups = new Set(figures.chosen.map((c) => c.groups));
  if (groups.size !== 1 || !groups.has(10000)) throw new Error("after the choice the anchor select listed " + [...groups].join(", ") + " anchors");
  process.stdout.write(
    `choosing a realm whose first u-Bahn holds 10,000 anchors, through the bridge (store built in ${(built.ms / 1000).toFixed(1)} s):\n` +
      `  choice until painted, median of ${RUNS}   ${ms(choice)} (moves per choice: ${[...new Set(figures.chosen.map((c) => c.moves))].join(", ")}; shows ${JSON.stringify(figures.shown.slice(0, 40))})\n` +
      `    of which the move to its first anchor   ${ms(median(figures.chosen.map((c) => c.move)))} (the timing hook's "GESAMT")\n` +
      `  anchors command alone, median of ${RUNS}  ${ms(anchors)}\n` +
      `  ratio ${ratio.toFixed(2)}x (goal: at most ${GOAL}x) ${ratio <= GOAL ? "met" : "NOT met"}\n`,
  );
  if (!Number.isFinite(ratio)) throw new Error("nothing was measured");
  if (h.errors.length > 0) throw new Error("the page reported errors: " + h.errors.join("; "));
} catch (e) {
  problem = e instanceof Error ? e.stack : String(e);
} finally {
  if (h) await h.close();
  rmSync(work, { recursive: true, force: true });
}
if (problem) fail(problem);
