// The changes window over a journal of more than 50,000 entries written
// today: from the refresh to the truncated result of about 50,000 rows
// grouped and its list painted, against the `diff` command with the same
// query alone, both from the window's page through the bridge, taking
// turns. The medians are compared; goal: at most 2x.
//
// usage: ORV_FRONTEND_DIST=DIST node bench/changeswindow.bench.mjs (or bench/run.mjs)
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Harness } from "../test/harness.mjs";
import { buildStore, median, ms } from "./workspace.mjs";

const GOAL = 2;
const RUNS = 7;
const dist = process.env.ORV_FRONTEND_DIST;
// Ten u-Bahns of 5,001 to 5,010 anchors (their names must differ): one
// journal entry each, beyond the 50,000 entries one result reads.
const STORE = [{ name: "Changes", ubahns: Array.from({ length: 10 }, (_, i) => 5001 + i) }];

function fail(text) {
  process.stderr.write("changes-window bench: " + text + "\n");
  process.exit(1);
}

// In the page: `bench.refresh()` clicks the refresh button and resolves,
// once the list is painted, with the milliseconds since the click;
// `bench.alone(query)` sends the command as the window's wrapper does and
// resolves with {ms, rows, groups, truncated}; `bench.shown()` tells what
// the window shows.
function install() {
  const count = document.querySelector(".diff-window .sw-count");
  const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  window.bench = {
    async refresh() {
      const t0 = performance.now();
      document.querySelector(".diff-window .df-refresh").click();
      await new Promise((resolve) => {
        const watch = new MutationObserver(() => {
          if (count.textContent !== "" && count.textContent !== "Determining…") {
            watch.disconnect();
            resolve();
          }
        });
        watch.observe(count, { childList: true, characterData: true, subtree: true });
      });
      await painted();
      return performance.now() - t0;
    },
    async alone(query) {
      const t0 = performance.now();
      const reply = JSON.parse(await window.orvalinTestInvoke(JSON.stringify({ cmd: "diff", args: { query } })));
      const t1 = performance.now();
      if (!reply.ok) throw new Error(JSON.stringify(reply));
      const groups = new Set(reply.value.rows.map((r) => `${r.realm}/${r.target === "realm" ? 0 : r.u}`)).size;
      return { ms: t1 - t0, rows: reply.value.rows.length, groups, truncated: reply.value.truncated };
    },
    shown() {
      return {
        count: count.textContent,
        rows: document.querySelectorAll(".diff-window .df-row").length,
      };
    },
  };
}

if (!dist) fail("usage: ORV_FRONTEND_DIST=DIST node bench/changeswindow.bench.mjs");
let problem = null;
const work = mkdtempSync(join(tmpdir(), "orvalin-changeswindow-"));
const dir = join(work, "store");
let h;
try {
  const built = await buildStore(dir, STORE);
  h = await Harness.start({ dist, bridge: true });
  await h.backend.call("local_open", { dir, create: false });
  const head = (await h.backend.call("session_info")).journal_head;
  const page = await h.open("diff", "#diff");
  await page.waitForSelector(".diff-window .df-row", { timeout: 120000 });
  await page.evaluate(install);
  const midnight = new Date();
  midnight.setHours(0, 0, 0, 0);
  // The window's own query: no seen position yet, so from today's midnight.
  const query = { from_ms: midnight.getTime() };
  const sent = h.calls.filter((c) => c.cmd === "diff").map((c) => JSON.stringify(c.args.query));
  if (sent.length !== 1 || sent[0] !== JSON.stringify(query)) throw new Error("the window sent " + sent.join(", "));
  const windowed = [];
  const alone = [];
  let rows = 0;
  let groups = 0;
  let shown = null;
  // One warm-up of each, then turns.
  for (let i = 0; i <= RUNS; i++) {
    const w = await page.evaluate(() => bench.refresh());
    shown = await page.evaluate(() => bench.shown());
    const a = await page.evaluate((q) => bench.alone(q), query);
    if (!a.truncated) throw new Error(`the result over ${head} entries is not truncated`);
    rows = a.rows;
    groups = a.groups;
    if (i === 0) continue;
    windowed.push(w);
    alone.push(a.ms);
  }
  const win = median(windowed);
  const cmd = median(alone);
  const ratio = win / cmd;
  if (rows < 49900) throw new Error(`diff gave ${rows} rows, not about 50,000`);
  process.stdout.write(
    `the changes window over a journal of ${head} entries today, through the bridge (store built in ${(built.ms / 1000).toFixed(1)} s):\n` +
      `  refresh until grouped and painted, median of ${RUNS}   ${ms(win)} (${rows} rows in ${groups} groups, ${shown.rows} of them drawn; ${JSON.stringify(shown.count)})\n` +
      `  diff command alone, median of ${RUNS}                 ${ms(cmd)}\n` +
      `  ratio ${ratio.toFixed(2)}x (goal: at most ${GOAL}x) ${ratio <= GOAL ? "met" : "NOT met"}\n`,
  );
  if (!Number.isFinite(ratio)) throw new Error("nothing was measured");
  if (h.errors.length > 0) throw new Error("the page reported errors: " + h.errors.join("; "));
} catch (e) {
  problem = e instanceof Error ? e.stack : JSON.stringify(e);
} finally {
  if (h) await h.close();
  rmSync(work, { recursive: true, force: true });
}
if (problem) fail(problem);
