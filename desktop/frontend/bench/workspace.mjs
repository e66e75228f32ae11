// What the workspace benchmarks share: their store, a single-user folder
// whose u-Bahns hold many anchors, written by a bridge process of its own
// through the loading station (one file and one batch per u-Bahn, about two
// seconds for 10,000 anchors), so the process that is measured later opens
// it fresh; and the main window on the real back end, the folder opened
// from the start view, with the workspace's timing hook in the page.
//
//   const built = await buildStore(dir, STORE);
//   const { h, page } = await openWorkspace(dist, dir, { realm: 2, u: 1, v: START_V });
//   await page.evaluate(() => bench.step(1));   // {total, painted} in ms
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Harness, assetPath } from "../test/harness.mjs";

// Realm 1: one u-Bahn of 10 anchors; realm 2: 10,000 anchors in u 1 and 10
// in u 2.
export const STORE = [
  { name: "Small", ubahns: [10] },
  { name: "Big", ubahns: [10000, 10] },
];
export const START_V = 100000000;

const RULES = { headings: [1], custom: [] };

// `count` anchors: a heading each (the loading station's cut) and a short
// paragraph, so a pane has something to show.
function anchorsText(count, label) {
  const parts = [];
  for (let i = 1; i <= count; i++) parts.push(`# ${label} ${i}\n\nThe text of anchor ${i} in ${label}, a line of ordinary prose.\n`);
  return parts.join("\n");
}

// Creates the folder `dir` and in it one realm per entry of `realms`
// ({name, ubahns: [anchor count per u-Bahn]}), numbered from 1.
export async function buildStore(dir, realms) {
  const t0 = performance.now();
  const work = mkdtempSync(join(tmpdir(), "orvalin-bench-store-"));
  const b = await Harness.bridge();
  try {
    await b.call("local_open", { dir, create: true });
    const built = [];
    for (const [i, r] of realms.entries()) {
      const realm = i + 1;
      await b.call("realm_create", { realm, name: r.name, long: "" });
      const ubahns = [];
      for (const [j, count] of r.ubahns.entries()) {
        // A new realm has its u 1; the others are made here.
        const u = j === 0 ? 1 : await b.call("ubahn_create", { realm, short: `${count} anchors`, long: "" });
        const file = join(work, `r${realm}-u${u}.md`);
        writeFileSync(file, anchorsText(count, `R${realm} U${u}`));
        const report = await b.call("ladestation_test", { path: file, rules: RULES, realm, u });
        if (!report.passed || report.anchors.length !== count) {
          throw new Error(`the loading station found ${report.anchors.length} anchors in ${file}, not ${count}`);
        }
        const applied = await b.call("ladestation_apply", { path: file, rules: RULES, realm, u, sha256: report.sha256 });
        if (applied.anchors !== count) throw new Error(`${applied.anchors} anchors written into R${realm} u${u}, not ${count}`);
        ubahns.push({ u, anchors: count });
      }
      built.push({ realm, ubahns });
    }
    await b.call("session_close");
    return { ms: performance.now() - t0, realms: built };
  } finally {
    await b.close();
    rmSync(work, { recursive: true, force: true });
  }
}

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

export const ms = (x) => `${x.toFixed(1)} ms`.padStart(10);

// The main window on the bridge, the agreement accepted and `last` at `at`:
// the folder is opened with the start view's Open button and the workspace
// is shown. The page then holds `bench` (see below).
export async function openWorkspace(dist, dir, at) {
  const h = await Harness.start({
    dist,
    bridge: true,
    settings: { language: "en", eulaAccepted: { version: "1.0", at: 1 }, recentDirs: [dir], last: at },
  });
  try {
    const page = await h.open("main");
    await page.waitForSelector(".tab-single .open", { state: "visible", timeout: 30000 });
    await page.click(".tab-single .open");
    await page.waitForSelector(".view-workspace .pane-NL", { state: "visible", timeout: 60000 });
    const hook = timingModule(dist);
    const api = assetPath(dist, /^markdown-\w+\.js$/);
    await page.evaluate(install, { hook, api });
    return { h, page };
  } catch (e) {
    await h.close();
    throw e;
  }
}

// The bundle's module that offers the workspace's timing hook.
function timingModule(dist) {
  return assetPath(dist, /^mdhelp-\w+\.js$/);
}

// In the page: `bench.step(dir)` clicks the address bar's next or previous
// anchor button and resolves with {total, painted} of the move's timing
// ("GESAMT", "bis gezeichnet"); `bench.act(fn)` runs fn and resolves, once
// the moves it caused are painted and 300 ms passed without another, with
// {moves, ms} where ms runs from the call to the last move's painting;
// `bench.api` is the command wrapper.
async function install({ hook, api }) {
  const { setTimingHook } = await import(hook);
  const wrapper = await import(api);
  const moves = [];
  let current = null;
  setTimingHook((name, ms) => {
    if (name === "bis gezeichnet") current = { painted: ms };
    else if (name === "GESAMT") {
      moves.push({ total: ms, painted: current ? current.painted : NaN, at: performance.now() });
      current = null;
    }
  });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function act(fn, quiet = 300, limit = 60000) {
    const from = moves.length;
    const t0 = performance.now();
    fn();
    const end = t0 + limit;
    while (performance.now() < end) {
      await sleep(10);
      const last = moves[moves.length - 1];
      if (moves.length > from && performance.now() - last.at >= quiet) {
        return { moves: moves.length - from, ms: last.at - t0, last };
      }
    }
    throw new Error("no move was painted within " + limit + " ms");
  }
  window.bench = {
    api: wrapper.api,
    act,
    async step(dir) {
      const button = document.querySelector(dir > 0 ? ".addressbar .next" : ".addressbar .prev");
      const r = await act(() => button.click(), 0);
      return { total: r.last.total, painted: r.last.painted };
    },
    choose(select, value) {
      return act(() => {
        const el = document.querySelector(".addressbar ." + select);
        el.value = String(value);
        el.dispatchEvent(new Event("change", { bubbles: true }));
      });
    },
  };
}
