// The screenshot tour in the real program: the example database is built
// through the command bridge, then the program runs the tour with
// ORVALIN_FOTOTOUR set over a start, a workspace, an import, an
// administration and a tool-window station, in all seven languages and the
// light theme. The languages run in groups side by side, each program on a
// virtual display of its own (a picture is read back from the display, so
// two programs must not share one).
//
// Checked: the pictures carry the language as folder and the station and
// "hell" in their names; the log's lines; a station whose picture cannot
// be written fails, is counted and the tour goes on; the import station
// without example files makes no picture and counts as done; the start view
// in Japanese and Chinese and the workspace in German against the
// reference pictures (references.mjs; ORV_UPDATE_REFERENCES=1 renews
// them). Besides, a configuration that does not parse leaves the tour off:
// the program starts as usual.
//
// usage: node tour_test.mjs PROGRAM BRIDGE OUT
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { buildExampleDb } from "../../frontend/tools/example-db.mjs";
import { until } from "./page_calls.mjs";
import { pictureTools, referenceComparer } from "./references.mjs";
import { Driver, pngSize } from "./webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [program, bridge, out] = process.argv.slice(2);
if (!program || !bridge || !out) {
  process.stderr.write("usage: node tour_test.mjs PROGRAM BRIDGE OUT\n");
  process.exit(2);
}
if (spawnSync("sh", ["-c", "command -v xvfb-run"]).status !== 0) {
  process.stderr.write("tour: skipped: no xvfb-run\n");
  process.exit(77);
}
if (!Driver.available()) {
  process.stderr.write("tour: skipped: no WebKitWebDriver (package webkit2gtk-driver)\n");
  process.exit(77);
}

const GROUPS = [["de", "en", "fr"], ["ja", "es"], ["zh", "pt"]];
const STATIONS = ["01-start-einzelplatz", "10-arbeitsflaeche", "21-ladestation-datei", "33-server", "45-fenster-tastenkuerzel"];
// Stations without a picture.
const NO_PICTURE = new Set(["21-ladestation-datei"]);
// Where a station's picture should go a folder stands: its capture fails.
const TRAP = { lang: "fr", station: "33-server" };
const WINDOWS = { "45-fenster-tastenkuerzel": [760, 820] };
const MAIN = [1280, 820];
const REFERENCES = [
  ["ja", "01-start-einzelplatz", "tour-start-ja"],
  ["zh", "01-start-einzelplatz", "tour-start-zh"],
  ["de", "10-arbeitsflaeche", "tour-workspace-de"],
];
const LIMIT_S = 200;
const STAMP = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z /;

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const tools = await pictureTools("tour");
const fails = [];
const fail = (text) => {
  fails.push(text);
  process.stderr.write(`tour: FAILED: ${text}\n`);
};
const compare = referenceComparer({ tag: "tour", out, tools, fail: () => fail });
const started = Date.now();
const phase = (text) => process.stderr.write(`tour: ${((Date.now() - started) / 1000).toFixed(1)} s: ${text}\n`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const guard = setTimeout(() => {
  process.stderr.write(`tour: FAILED: no end within ${LIMIT_S} seconds\n`);
  process.exit(1);
}, LIMIT_S * 1000);

// The environment of a program of its own: home, settings and caches under
// `dir`, the tour's fonts, and the tour configuration `config`.
function programEnv(dir, config) {
  const env = {
    ...process.env,
    HOME: join(dir, "home"),
    XDG_CONFIG_HOME: join(dir, "home/config"),
    XDG_DATA_HOME: join(dir, "home/data"),
    XDG_CACHE_HOME: join(dir, "home/cache"),
    FONTCONFIG_FILE: join(here, "fonts-cjk.conf"),
    ORVALIN_FOTOTOUR: config,
  };
  mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  return env;
}

function logLines(file) {
  try {
    return readFileSync(file, "utf8").split("\n").filter((l) => l !== "");
  } catch {
    return [];
  }
}

// Ends the program with its display and session bus.
async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.on("exit", r));
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    return;
  }
  await Promise.race([gone, sleep(10000)]);
  if (child.exitCode === null && child.signalCode === null) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // gone meanwhile
    }
  }
}

// Runs the tour over `langs` in a program of its own; answers its log's
// lines once it has ended ("Ende: ..."), or what it wrote by the limit.
async function runGroup(n, langs, db) {
  const dir = join(out, `gruppe-${n}`);
  const tourOut = join(dir, "bilder");
  mkdirSync(tourOut, { recursive: true });
  if (langs.includes(TRAP.lang)) mkdirSync(join(tourOut, TRAP.lang, `${TRAP.station}-hell.png`), { recursive: true });
  const config = join(dir, "fototour.json");
  writeFileSync(config, JSON.stringify({ out: tourOut, db, langs, themes: ["light"], only: STATIONS }));
  const output = join(dir, "programm.txt");
  const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--", program], {
    env: programEnv(dir, config),
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let text = "";
  child.stdout.on("data", (d) => (text += d));
  child.stderr.on("data", (d) => (text += d));
  const log = join(tourOut, "_tour.log");
  try {
    for (const end = Date.now() + (LIMIT_S - 20) * 1000; Date.now() < end; ) {
      if (logLines(log).some((l) => / Ende: /.test(l))) break;
      if (child.exitCode !== null) break;
      await sleep(250);
    }
  } finally {
    await stop(child);
    writeFileSync(output, text);
  }
  const lines = logLines(log);
  if (!lines.some((l) => / Ende: /.test(l))) {
    fail(`group ${langs.join(",")}: the tour did not end; the program's output is in ${output}`);
    process.stderr.write(text.split("\n").slice(-30).join("\n") + "\n");
  }
  phase(`group ${langs.join(",")} done`);
  return { langs, tourOut, lines };
}

function checkGroup({ langs, tourOut, lines }) {
  const bare = [];
  for (const l of lines) {
    if (!STAMP.test(l)) fail(`a log line without its time: ${JSON.stringify(l)}`);
    bare.push(l.replace(STAMP, ""));
  }
  const want = [`Start: ${STATIONS.length} Stationen × ${langs.join(",")} × light`];
  let images = 0;
  let errors = 0;
  for (const lang of langs) {
    for (const id of STATIONS) {
      if (lang === TRAP.lang && id === TRAP.station) {
        errors++;
        want.push(`FEHLER ${lang} hell ${id}: ...`);
        continue;
      }
      const n = NO_PICTURE.has(id) ? 0 : 1;
      images += n;
      want.push(`ok ${lang} hell ${id} (${n})`);
    }
  }
  want.push(`Ende: ${images} Bilder, ${errors} Fehler`);
  const seen = bare.map((l, i) => (want[i]?.endsWith(": ...") && l.startsWith(want[i].slice(0, -3)) ? want[i] : l));
  if (JSON.stringify(seen) !== JSON.stringify(want)) {
    fail(`group ${langs.join(",")}: the log reads\n  ${bare.join("\n  ")}\nnot\n  ${want.join("\n  ")}`);
  }
  // The failed capture names the file the folder stands in the way of.
  const trapped = bare.find((l) => l.startsWith(`FEHLER ${TRAP.lang} hell ${TRAP.station}: `));
  if (langs.includes(TRAP.lang) && !(trapped && trapped.includes(`${TRAP.station}-hell.png`))) {
    fail("the failed capture says " + JSON.stringify(trapped));
  }
  for (const lang of langs) {
    const files = existsSync(join(tourOut, lang)) ? readdirSync(join(tourOut, lang)).sort() : [];
    const expected = STATIONS.filter((id) => !NO_PICTURE.has(id)).map((id) => `${id}-hell.png`).sort();
    if (JSON.stringify(files) !== JSON.stringify(expected)) fail(`${lang}: the pictures are ${JSON.stringify(files)}`);
    for (const id of STATIONS) {
      if (NO_PICTURE.has(id) || (lang === TRAP.lang && id === TRAP.station)) continue;
      const file = join(tourOut, lang, `${id}-hell.png`);
      if (!existsSync(file) || !statSync(file).isFile()) continue;
      const size = pngSize(readFileSync(file));
      const [w, h] = WINDOWS[id] ?? MAIN;
      if (!size || size.width !== w || size.height !== h) fail(`${lang}/${id}: a picture of ${JSON.stringify(size)}, not ${w}x${h}`);
    }
  }
}

// With a configuration that does not parse the program starts as it does
// without the tour: the agreement gate, no tour configuration, no log.
async function badConfig() {
  const dir = join(out, "kaputt");
  const tourOut = join(dir, "bilder");
  const config = join(dir, "fototour.json");
  mkdirSync(dir, { recursive: true });
  writeFileSync(config, `{"out": ${JSON.stringify(tourOut)}, "db": "/nirgends", "langs": ["de"`);
  const env = programEnv(dir, config);
  const saved = { ...process.env };
  Object.assign(process.env, env);
  let driver;
  try {
    driver = await Driver.start();
  } finally {
    for (const k of Object.keys(env)) {
      if (k in saved) process.env[k] = saved[k];
      else delete process.env[k];
    }
  }
  try {
    const s = await driver.session(program, ["--automation"]);
    try {
      const gate = await until(s, `return document.querySelector(".eula-gate .eula-accept")?.getClientRects().length > 0 || null;`, 30000);
      if (!gate) fail("with a broken configuration the program shows no agreement gate");
      const reply = await s.executeAsync(`
        const done = arguments[0];
        window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({ cmd: "tour_config", args: {} })).then(done, (e) => done(String(e)));`);
      if (reply !== '{"ok":true,"value":null}') fail("with a broken configuration tour_config answers " + reply);
    } finally {
      await s.delete();
    }
  } finally {
    await driver.stop();
  }
  if (existsSync(tourOut)) fail("with a broken configuration the tour wrote " + JSON.stringify(readdirSync(tourOut)));
  phase("a broken configuration leaves the tour off");
}

try {
  const db = join(out, "beispiel");
  const built = await buildExampleDb(bridge, db);
  phase(`example database: ${Object.keys(built.counts).length} u-Bahns`);
  const [groups] = await Promise.all([Promise.all(GROUPS.map((langs, i) => runGroup(i + 1, langs, db))), badConfig()]);
  for (const g of groups) checkGroup(g);
  for (const [lang, id, name] of REFERENCES) {
    const g = groups.find((x) => x.langs.includes(lang));
    const file = join(g.tourOut, lang, `${id}-hell.png`);
    if (existsSync(file)) compare(name, tools.PNG.sync.read(readFileSync(file)));
    else fail(`no picture ${file} to compare`);
  }
} catch (e) {
  fail(e && e.stack ? e.stack : String(e));
}
clearTimeout(guard);
phase(fails.length === 0 ? "passed" : `${fails.length} checks failed`);
process.exit(fails.length === 0 ? 0 : 1);
