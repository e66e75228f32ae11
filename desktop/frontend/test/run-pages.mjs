// Runs page tests (the NAME.page.mjs files given, else every one here) in
// one `node --test` against the bundle in DIST; ends with 77 (skipped)
// where Debian's Chromium is not installed.
//
// usage: node test/run-pages.mjs DIST [NAME.page.mjs...]
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { CHROMIUM } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
if (process.argv.length < 3) {
  process.stderr.write("usage: node test/run-pages.mjs DIST [NAME.page.mjs...]\n");
  process.exit(2);
}
if (!existsSync(CHROMIUM)) {
  process.stdout.write(`page tests: skipped: no ${CHROMIUM} (Debian's package chromium)\n`);
  process.exit(77);
}
const named = process.argv.slice(3);
const files = (named.length > 0 ? named : readdirSync(here).filter((n) => n.endsWith(".page.mjs")).sort()).map((n) =>
  join(here, n),
);
const run = spawnSync(process.execPath, ["--test", ...files], {
  stdio: "inherit",
  env: { ...process.env, ORV_FRONTEND_DIST: resolve(process.argv[2]) },
});
process.exit(run.status === null ? 1 : run.status);
