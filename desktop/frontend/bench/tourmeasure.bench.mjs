// The screenshot tour's measurement mode on the example database, real back
// end through the bridge: 40 anchor steps along a u-Bahn of 60 anchors in
// the editor and in the preview, once on the copy opened as a local folder
// and once served by the tour server (hosted, on its loopback address),
// one program each, in the same run. The figure is the median of "bis
// gezeichnet" (from a step's end to both panes painted) as the tour's log
// gives it; goal: hosted at most 1.5x local.
//
// usage: ORV_FRONTEND_DIST=DIST node bench/tourmeasure.bench.mjs (or bench/run.mjs)
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildExampleDb } from "../tools/example-db.mjs";
import { Harness, bridgePath, sleep } from "../test/harness.mjs";

const GOAL = 1.5;
const STEPS = 40;
const ROAD = { realm: 2, u: 6 };
const LIMIT_MS = 300000;
const dist = process.env.ORV_FRONTEND_DIST;

function fail(text) {
  process.stderr.write("tour measurement bench: " + text + "\n");
  process.exit(1);
}

if (!dist) fail("usage: ORV_FRONTEND_DIST=DIST node bench/tourmeasure.bench.mjs");

const STAMP = /^\S+ /;

// The medians of the log's summaries: {Editor: {"bis gezeichnet": ms, GESAMT: ms, n}, Vorschau: ...}.
function medians(lines) {
  const out = {};
  let view = null;
  for (const l of lines) {
    const head = /^R\d+ u\d+ (Editor|Vorschau): (\d+) Schritte$/.exec(l);
    if (head) {
      view = head[1];
      out[view] = { steps: Number(head[2]) };
      continue;
    }
    const row = /^ {2}(.+?) +Median +([\d.]+)ms/.exec(l);
    if (row && view) out[view][row[1]] = Number(row[2]);
  }
  return out;
}

async function run(work, name, hosted) {
  const out = join(work, name);
  const config = join(work, `${name}.json`);
  writeFileSync(config, JSON.stringify({ out, db: join(work, "beispiel"), langs: ["en"], messen: [{ ...ROAD, schritte: STEPS }], db_server: hosted }));
  process.env.ORVALIN_FOTOTOUR = config;
  const h = await Harness.start({ dist, bridge: true, settings: { language: "en" } });
  try {
    await h.open("main");
    const log = join(out, "_tour.log");
    const read = () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean).map((l) => l.replace(STAMP, "")) : []);
    for (const end = Date.now() + LIMIT_MS; Date.now() < end && !read().includes("Messung fertig"); ) await sleep(200);
    const lines = read();
    if (!lines.includes("Messung fertig")) throw new Error(`${name}: the measurement did not end:\n${lines.join("\n")}`);
    const failed = lines.find((l) => l.startsWith("FEHLER"));
    if (failed) throw new Error(`${name}: ${failed}`);
    if (h.errors.length > 0) throw new Error(`${name}: the page reported errors: ${h.errors.join("; ")}`);
    return { lines, figures: medians(lines) };
  } finally {
    await h.close();
    delete process.env.ORVALIN_FOTOTOUR;
  }
}

const work = mkdtempSync(join(tmpdir(), "orvalin-tourmeasure-"));
let problem = null;
try {
  await buildExampleDb(bridgePath(), join(work, "beispiel"));
  const local = await run(work, "local", false);
  const hosted = await run(work, "hosted", true);
  const ms = (x) => `${x.toFixed(1)} ms`.padStart(9);
  let text = `tour measurement, ${STEPS} anchor steps along R${ROAD.realm} u${ROAD.u} of the example database, median "bis gezeichnet" (GESAMT):\n`;
  const ratios = [];
  for (const view of ["Editor", "Vorschau"]) {
    const l = local.figures[view];
    const s = hosted.figures[view];
    if (!l || !s || l.steps !== STEPS || s.steps !== STEPS) throw new Error(`${view}: steps ${l?.steps} and ${s?.steps}, not ${STEPS}`);
    const ratio = s["bis gezeichnet"] / l["bis gezeichnet"];
    ratios.push(ratio);
    text +=
      `  ${view.padEnd(9)} local folder ${ms(l["bis gezeichnet"])} (${ms(l.GESAMT).trim()})   tour server ${ms(s["bis gezeichnet"])} (${ms(s.GESAMT).trim()})` +
      `   ratio ${ratio.toFixed(2)}x (goal: at most ${GOAL}x) ${ratio <= GOAL ? "met" : "NOT met"}\n`;
  }
  process.stdout.write(text);
  if (!ratios.every(Number.isFinite)) throw new Error("no steps were measured");
} catch (e) {
  problem = e instanceof Error ? e.stack : String(e);
} finally {
  rmSync(work, { recursive: true, force: true });
}
if (problem) fail(problem);
