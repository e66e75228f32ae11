// The search window over a single store of 1,000 texts that all hold the
// searched word: from the query typed (Enter, so the pause after typing is
// not counted) to its 300 hits painted, against the `search` command alone
// with the same query and limit, both from the same page through the
// bridge, taking turns. The medians are compared; goal: at most 1.5x.
//
// usage: ORV_FRONTEND_DIST=DIST node bench/searchwindow.bench.mjs (or bench/run.mjs)
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Harness, assetPath } from "../test/harness.mjs";
import { buildStore, median, ms } from "./workspace.mjs";

const GOAL = 1.5;
const RUNS = 21;
const TEXTS = 1000;
const QUERY = "prose";
const dist = process.env.ORV_FRONTEND_DIST;

function fail(text) {
  process.stderr.write("search-window bench: " + text + "\n");
  process.exit(1);
}

// In the page: one search typed into the window, and one command alone
// (the command wrapper waits in window.benchApi).
function install() {
  const api = window.benchApi;
  const field = document.querySelector(".sw-q");
  const list = document.querySelector(".sw-list");
  // The moment after the next paint: a task queued from the frame callback
  // runs after it.
  const channel = new MessageChannel();
  let painted1 = null;
  channel.port1.onmessage = () => painted1?.();
  const frame = () =>
    new Promise((r) => {
      painted1 = r;
      requestAnimationFrame(() => channel.port2.postMessage(0));
    });
  const press = (key) => field.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  const rows = () => list.querySelectorAll(".sw-hit").length;
  window.probe = { reply: [], rows: [], t0: 0 };
  const orig = api.search;
  api.search = async (...a) => { const r = await orig(...a); if (window.probe.t0 > 0) window.probe.reply.push(performance.now() - window.probe.t0); return r; };

  // Resolves when the list holds `n` hits and the frame after has been painted.
  function painted(n) {
    return new Promise((resolve) => {
      const done = () => {
        observer.disconnect();
        frame().then(resolve);
      };
      const observer = new MutationObserver(() => {
        if (rows() === n) { window.probe.rows.push(performance.now() - window.probe.t0); const f0 = performance.now(); void list.offsetHeight; (window.probe.forced ??= []).push(performance.now() - f0); done(); }
      });
      observer.observe(list, { childList: true });
      if (rows() === n) done();
    });
  }

  window.bench = {
    async typed(query, n) {
      // Start empty: Escape clears the field, the selection and the hits.
      press("Escape");
      await frame();
      if (rows() !== 0) throw new Error("the list was not emptied");
      const t0 = performance.now();
      window.probe.t0 = t0;
      field.value = query;
      field.dispatchEvent(new Event("input", { bubbles: true }));
      press("Enter");
      await painted(n);
      const took = performance.now() - t0;
      window.probe.t0 = -1e9;
      const f0 = performance.now(); await frame(); (window.probe.idle ??= []).push(performance.now() - f0);
      return took;
    },
    async alone(query, n) {
      const t0 = performance.now();
      const r = await api.search(query, n);
      const t1 = performance.now();
      if (r.hits.length !== n) throw new Error(`the command gave ${r.hits.length} hits`);
      return { ms: t1 - t0, total: r.total };
    },
  };
}

if (!dist) fail("usage: ORV_FRONTEND_DIST=DIST node bench/searchwindow.bench.mjs");
let problem = null;
const work = mkdtempSync(join(tmpdir(), "orvalin-searchwindow-"));
const dir = join(work, "store");
let h;
try {
  const built = await buildStore(dir, [{ name: "Texts", ubahns: [TEXTS] }]);
  h = await Harness.start({ dist, bridge: true, settings: { language: "en" } });
  await h.backend.call("local_open", { dir, create: false });
  // The size the window opens with in the program.
  const page = await h.open("search", "#search", { width: 600, height: 760 });
  await page.waitForSelector(".search-window .sw-list > *");
  const src = assetPath(dist, /^markdown-\w+\.js$/);
  await page.evaluate(async (src) => {
    window.benchApi = (await import(src)).api;
  }, src);
  if (process.env.EXP) await page.addStyleTag({ content: process.env.EXP });
  await page.evaluate(install);
  const figures = await page.evaluate(async ([runs, query]) => {
    const typed = [];
    const alone = [];
    let total = 0;
    // One warm-up of each, then turns.
    for (let i = 0; i <= runs; i++) {
      const a = await bench.typed(query, 300);
      const b = await bench.alone(query, 300);
      total = b.total;
      if (i === 0) continue;
      typed.push(a);
      alone.push(b.ms);
    }
    const count = document.querySelector(".sw-count").textContent;
    return { typed, alone, total, count, probe: window.probe };
  }, [RUNS, QUERY]);
  const md = (a) => median(a.slice(1));
  console.log("reply", md(figures.probe.reply.filter((_, i) => true)), "rows", md(figures.probe.rows), "idle frame", md(figures.probe.idle), "forced", md(figures.probe.forced));
  if (figures.total !== TEXTS) throw new Error(`the query matched ${figures.total} texts, not ${TEXTS}`);
  const win = median(figures.typed);
  const cmd = median(figures.alone);
  const ratio = win / cmd;
  process.stdout.write(
    `searching ${TEXTS} matching texts for 300 hits, through the bridge (store built in ${(built.ms / 1000).toFixed(1)} s):\n` +
      `  typed until 300 hits painted, median of ${RUNS}   ${ms(win)} (count line: ${JSON.stringify(figures.count)})\n` +
      `  search command alone, median of ${RUNS}          ${ms(cmd)}\n` +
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
