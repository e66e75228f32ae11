// The GUI tests' reference pictures: pngjs and pixelmatch from the front
// end's pinned packages, and one rule for comparing a shot with its
// reference beside this file. A shot that differs in more than a small
// share of its pixels fails; the shot and a diff image are then written to
// `out`. With ORV_UPDATE_REFERENCES=1 in the environment the shots replace
// the references instead (make gui-references).
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const REFS = join(here, "references");
// pixelmatch's colour distance per pixel, and the share of pixels that may
// differ (font rasterising differs a little between FreeType versions).
export const THRESHOLD = 0.1;
const MAX_SHARE = 0.002;

// { PNG, pixelmatch }; ends the process as skipped (77) without them.
export async function pictureTools(tag) {
  try {
    const frontend = createRequire(join(here, "../../frontend/package.json"));
    const PNG = frontend("pngjs").PNG;
    const pixelmatch = (await import(frontend.resolve("pixelmatch"))).default;
    return { PNG, pixelmatch };
  } catch (e) {
    process.stderr.write(`${tag}: skipped: no pngjs or pixelmatch in desktop/frontend (scripts/install-deps installs them): ${e.message}\n`);
    process.exit(77);
  }
}

// compare(name, shot) against references/NAME.png; failures go to `fail()`
// (read when called, so a test may set it later).
export function referenceComparer({ tag, out, tools, fail }) {
  const { PNG, pixelmatch } = tools;
  const update = process.env.ORV_UPDATE_REFERENCES === "1";
  return function compare(name, shot) {
    const file = join(REFS, name + ".png");
    if (update) {
      mkdirSync(REFS, { recursive: true });
      writeFileSync(file, PNG.sync.write(shot));
      process.stderr.write(`${tag}: wrote ${file}\n`);
      return;
    }
    if (!existsSync(file)) return fail()(`no reference ${file} (make gui-references makes it)`);
    const ref = PNG.sync.read(readFileSync(file));
    mkdirSync(out, { recursive: true });
    const keep = () => writeFileSync(join(out, name + ".png"), PNG.sync.write(shot));
    if (ref.width !== shot.width || ref.height !== shot.height) {
      keep();
      return fail()(`${name} is ${shot.width}x${shot.height}, its reference ${ref.width}x${ref.height}`);
    }
    const diff = new PNG({ width: ref.width, height: ref.height });
    const differ = pixelmatch(ref.data, shot.data, diff.data, ref.width, ref.height, { threshold: THRESHOLD });
    const share = differ / (ref.width * ref.height);
    process.stderr.write(`${tag}: ${name}: ${differ} pixels differ\n`);
    if (share > MAX_SHARE) {
      keep();
      writeFileSync(join(out, name + "-diff.png"), PNG.sync.write(diff));
      fail()(`${name}: ${differ} pixels (${(share * 100).toFixed(2)}%) differ from the reference; see ${join(out, name + "-diff.png")}`);
    }
  };
}
