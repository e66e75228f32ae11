// The full screenshot tour for the documentation: builds the example
// database and the import's example files in OUT, runs PROGRAM with the
// tour over every station, language and theme (options narrow it), and
// ends once the tour's log has its closing line. The pictures are in
// OUT/bilder/<language>/, the log in OUT/bilder/_tour.log. Without a
// display the program runs on a virtual one (xvfb-run). Ends non-zero when
// a station failed or the tour did not end within the limit.
//
// usage: node tools/fototour.mjs PROGRAM BRIDGE OUT [--langs de,en] [--themes light] [--only 10-,40-]
//                                [--minutes N]
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { buildExampleDb, writeExampleFiles } from "./example-db.mjs";

const LANGS = ["de", "en", "fr", "ja", "es", "zh", "pt"];
const THEMES = ["light", "dark"];

function options(argv) {
  const [program, bridge, out, ...rest] = argv;
  const o = { program, bridge, out, langs: LANGS, themes: THEMES, only: [], minutes: 90 };
  for (let i = 0; i < rest.length; i += 2) {
    const [name, value] = [rest[i], rest[i + 1]];
    if (value === undefined) return null;
    if (name === "--langs") o.langs = value.split(",").filter(Boolean);
    else if (name === "--themes") o.themes = value.split(",").filter(Boolean);
    else if (name === "--only") o.only = value.split(",").filter(Boolean);
    else if (name === "--minutes") o.minutes = Number(value);
    else return null;
  }
  return program && bridge && out && o.minutes > 0 ? o : null;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function lines(file) {
  try {
    return readFileSync(file, "utf8").split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

async function main(argv) {
  const o = options(argv);
  if (!o) {
    process.stderr.write("usage: node tools/fototour.mjs PROGRAM BRIDGE OUT [--langs de,en] [--themes light,dark] [--only 10-,40-] [--minutes N]\n");
    return 2;
  }
  const out = resolve(o.out);
  const db = join(out, "beispiel");
  const examples = join(out, "beispiele");
  const pictures = join(out, "bilder");
  rmSync(db, { recursive: true, force: true });
  rmSync(pictures, { recursive: true, force: true });
  mkdirSync(pictures, { recursive: true });
  await buildExampleDb(resolve(o.bridge), db);
  writeExampleFiles(examples);
  const config = join(out, "fototour.json");
  writeFileSync(config, JSON.stringify({ out: pictures, db, langs: o.langs, themes: o.themes, only: o.only, beispiele: examples }, null, 2));

  const display = Boolean(process.env.DISPLAY || process.env.WAYLAND_DISPLAY);
  const [cmd, args] = display
    ? [resolve(o.program), []]
    : ["xvfb-run", ["-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--", resolve(o.program)]];
  process.stderr.write(`fototour: ${o.langs.join(",")} × ${o.themes.join(",")}${display ? "" : " on a virtual display"}; log: ${join(pictures, "_tour.log")}\n`);
  const child = spawn(cmd, args, {
    env: { ...process.env, ORVALIN_FOTOTOUR: config, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "detect_leaks=0" },
    detached: true,
    stdio: ["ignore", "ignore", "inherit"],
  });
  const log = join(pictures, "_tour.log");
  let shown = 0;
  let end = null;
  for (const limit = Date.now() + o.minutes * 60000; Date.now() < limit && child.exitCode === null; ) {
    const now = lines(log);
    for (; shown < now.length; shown++) process.stdout.write(now[shown] + "\n");
    end = now.find((l) => / Ende: \d+ Bilder, \d+ Fehler$/.test(l)) ?? null;
    if (end) break;
    await sleep(500);
  }
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    // ended already
  }
  if (!end) {
    process.stderr.write(`fototour: the tour did not end${child.exitCode !== null ? ` (the program ended with ${child.exitCode})` : ""}\n`);
    return 1;
  }
  const errors = Number(/ (\d+) Fehler$/.exec(end)[1]);
  process.stderr.write(`fototour: pictures in ${pictures}${existsSync(pictures) ? "" : " (none)"}\n`);
  return errors === 0 ? 0 : 1;
}

main(process.argv.slice(2)).then(
  (code) => process.exit(code),
  (e) => {
    process.stderr.write(`fototour: ${e && e.stack ? e.stack : e}\n`);
    process.exit(1);
  },
);
