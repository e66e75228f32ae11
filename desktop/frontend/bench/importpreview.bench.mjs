// The Loading Station's preview of a Markdown file of 10,000 pieces, single
// store, real back end through the bridge, same run: the time from the
// `ladestation_test` reply arriving in the page to the preview painted (its
// overlay in place, then two animation frames), against the
// `ladestation_test` command alone through the same bridge, called from
// node. The medians are compared; goal: at most 2x. Beside them: click to
// painted, the share of parsing the reply in the page, and the command
// called from the page, whose way through the test harness (a reply of
// 1.7 MB through the browser's binding) costs far more than the command.
//
// usage: ORV_FRONTEND_DIST=DIST node bench/importpreview.bench.mjs (or bench/run.mjs)
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Harness, assetPath } from "../test/harness.mjs";
import { median, ms } from "./workspace.mjs";

const GOAL = 2;
const RUNS = 7;
const PIECES = 10000;
const RULES = { headings: [1], custom: [] };
const dist = process.env.ORV_FRONTEND_DIST;

function fail(text) {
  process.stderr.write("import-preview bench: " + text + "\n");
  process.exit(1);
}

// `count` pieces, each cut at its heading: every third has a list that
// takes it past the five lines the preview shows closed.
function piecesText(count) {
  const parts = [];
  for (let i = 1; i <= count; i++) {
    let p = `# Piece ${i}\n\nThe text of piece ${i}, a line of ordinary prose with *some* emphasis.\n`;
    if (i % 3 === 0) p += "\n- one\n- two\n- three\n- four\n";
    parts.push(p);
  }
  return parts.join("\n");
}

if (!dist) fail("usage: ORV_FRONTEND_DIST=DIST node bench/importpreview.bench.mjs");
let problem = null;
const work = mkdtempSync(join(tmpdir(), "orvalin-importpreview-"));
const dir = join(work, "store");
const file = join(work, "pieces.md");
let h;
try {
  writeFileSync(file, piecesText(PIECES));
  // The folder and its realm, made by a bridge of its own, so the measured
  // one opens it fresh.
  const b = await Harness.bridge();
  try {
    await b.call("local_open", { dir, create: true });
    await b.call("realm_create", { realm: 1, name: "Import", long: "" });
    await b.call("session_close");
  } finally {
    await b.close();
  }

  h = await Harness.start({
    dist,
    bridge: true,
    settings: { language: "en", eulaAccepted: { version: "1.0", at: 1 }, recentDirs: [dir] },
  });
  const page = await h.open("main");
  await page.waitForSelector(".tab-single .open", { state: "visible", timeout: 30000 });
  await page.click(".tab-single .open");
  await page.waitForSelector(".view-workspace", { state: "visible", timeout: 60000 });
  await page.click('.nav-item[data-view="ladestation"]');
  await page.waitForFunction(() => document.querySelector(".view-ladestation .ls-u-sel")?.value === "1", null, { timeout: 30000 });
  h.dialogs.push(file);
  await page.click(".view-ladestation .ls-pick");
  await page.waitForFunction((f) => document.querySelector(".view-ladestation .ls-path")?.textContent === f, file, { timeout: 30000 });
  await page.click('.view-ladestation .ls-hchip input[value="1"]');

  // In the page: `bench.preview()` clicks Test and resolves once the
  // preview is painted; `bench.alone()` times the command from the page.
  await page.evaluate(
    async ({ api, file, rules }) => {
      const { api: commands } = await import(api);
      // The reply's arrival: the command channel resolves with its text.
      const channel = window.orvalinTestInvoke;
      let arrived = NaN;
      let replyText = "";
      window.orvalinTestInvoke = async (text) => {
        const reply = await channel(text);
        if (text.startsWith('{"cmd":"ladestation_test"')) {
          arrived = performance.now();
          replyText = reply;
        }
        return reply;
      };
      if (window.orvalinTestInvoke === channel) throw new Error("the command channel cannot be watched");
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const overlay = () => document.querySelector(".ls-overlay");
      window.bench = {
        async preview() {
          arrived = NaN;
          const shown = new Promise((resolve) => {
            const seen = new MutationObserver(() => {
              if (!overlay()) return;
              seen.disconnect();
              resolve(performance.now());
            });
            seen.observe(document.body, { childList: true });
          });
          const t0 = performance.now();
          document.querySelector(".view-ladestation .ls-test").click();
          const dom = await Promise.race([shown, new Promise((r) => setTimeout(() => r(NaN), 120000))]);
          if (Number.isNaN(dom)) throw new Error("no preview within two minutes");
          await frame();
          await frame();
          const painted = performance.now();
          const title = overlay().querySelector("h2")?.textContent ?? "";
          const sections = overlay().querySelectorAll(".ls-anchor").length;
          document.querySelector(".ls-overlay .ls-close").click();
          if (overlay()) throw new Error("the preview stayed open after Close");
          // Parsing the same reply once more, apart.
          const p0 = performance.now();
          JSON.parse(replyText);
          const parse = performance.now() - p0;
          return { fromReply: painted - arrived, dom: dom - arrived, total: painted - t0, parse, bytes: replyText.length, title, sections };
        },
        async alone() {
          const t0 = performance.now();
          const report = await commands.ladestationTest(file, rules, 1, 1);
          return { ms: performance.now() - t0, pieces: report.anchors.length };
        },
      };
    },
    { api: assetPath(dist, /^markdown-\w+\.js$/), file, rules: RULES },
  );

  // One warm-up of each, then turns: the preview, the command from the
  // page, the command through the same bridge from here.
  const shown = [];
  const fromPageRuns = [];
  const direct = [];
  const backEnd = [];
  for (let i = 0; i <= RUNS; i++) {
    const p = await page.evaluate(() => bench.preview());
    if (p.title !== "Preview: 10,000 anchors") throw new Error("the preview's title reads " + JSON.stringify(p.title));
    if (p.sections < 1 || p.sections >= PIECES) throw new Error(`the preview drew ${p.sections} of ${PIECES} pieces at once`);
    const a = await page.evaluate(() => bench.alone());
    if (a.pieces !== PIECES) throw new Error(`the test from the page found ${a.pieces} pieces, not ${PIECES}`);
    const t0 = performance.now();
    const report = await h.backend.call("ladestation_test", { path: file, rules: RULES, realm: 1, u: 1 });
    const t1 = performance.now();
    if (report.anchors.length !== PIECES) throw new Error(`the test from here found ${report.anchors.length} pieces, not ${PIECES}`);
    if (i === 0) continue;
    shown.push(p);
    fromPageRuns.push(a.ms);
    direct.push(t1 - t0);
    backEnd.push(Number(report.ms));
  }
  const fromReply = median(shown.map((p) => p.fromReply));
  const alone = median(direct);
  const fromPage = median(fromPageRuns);
  const ratio = fromReply / alone;
  process.stdout.write(
    `import preview of a Markdown file of ${PIECES.toLocaleString("en")} pieces, single store through the bridge ` +
      `(reply ${(shown[0].bytes / 1e6).toFixed(1)} MB):\n` +
      `  reply arrived until painted, median of ${RUNS}   ${ms(fromReply)} (preview in place after ${median(shown.map((p) => p.dom)).toFixed(1)} ms; ` +
      `${shown[0].sections} pieces drawn)\n` +
      `    of which parsing the reply (timed apart)  ${ms(median(shown.map((p) => p.parse)))}\n` +
      `  ladestation_test alone, median of ${RUNS}        ${ms(alone)} (the back end's test ${median(backEnd).toFixed(1)} ms)\n` +
      `  ratio ${ratio.toFixed(2)}x (goal: at most ${GOAL}x) ${ratio <= GOAL ? "met" : "NOT met"}\n` +
      `  beside them: Test clicked until painted    ${ms(median(shown.map((p) => p.total)))}; ` +
      `the command from the page through the harness ${ms(fromPage).trim()}\n`,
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
