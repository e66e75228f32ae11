// Runs the front end's benchmarks (every NAME.bench.mjs here, or those
// named) against the bundle in DIST, one after the other: each is a node
// script that prints its figures and ends non-zero when it could not
// measure. Ends with 77 where Debian's Chromium is not installed.
//
// usage: node bench/run.mjs DIST [NAME.bench.mjs...]
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { CHROMIUM } from "../test/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
if (process.argv.length < 3) {
  process.stderr.write("usage: node bench/run.mjs DIST [NAME.bench.mjs...]\n");
  process.exit(2);
}
if (!existsSync(CHROMIUM)) {
  process.stdout.write(`front-end benchmarks: skipped: no ${CHROMIUM}\n`);
  process.exit(77);
}
const named = process.argv.slice(3);
const files = named.length > 0 ? named : readdirSync(here).filter((n) => n.endsWith(".bench.mjs")).sort();
let status = 0;
for (const f of files) {
  process.stdout.write(`== ${f}\n`);
  const run = spawnSync(process.execPath, [join(here, f)], {
    stdio: "inherit",
    env: { ...process.env, ORV_FRONTEND_DIST: resolve(process.argv[2]) },
  });
  if (run.status !== 0) status = 1;
}
process.exit(status);
