// Runs the front end's unit tests (every NAME.test.js or NAME.test.mjs
// under src/ and tools/) in one `node --test`. Files are named one by
// one: how Node reads a folder given to --test differs between releases.
import { spawnSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");

function testsUnder(dir) {
  const found = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory() && e.name !== "node_modules") found.push(...testsUnder(p));
    else if (e.isFile() && /\.test\.m?js$/.test(e.name)) found.push(p);
  }
  return found;
}

const files = ["src", "tools"].flatMap((d) => testsUnder(join(root, d))).sort();
const run = spawnSync(process.execPath, ["--test", ...files], { cwd: root, stdio: "inherit" });
process.exit(run.status === null ? 1 : run.status);
