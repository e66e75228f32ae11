// The fixture page, light and dark, against the reference pictures beside
// this file: the view at a fixed window size, themed through the
// window_theme command, compared with pixelmatch. A picture that differs in
// more than a small share of its pixels fails; the shot and a diff image
// are then written to OUT. With ORV_UPDATE_REFERENCES=1 in the environment
// the shots replace the references instead (make gui-references).
//
// usage: node references_test.mjs PROGRAM OUT
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { runSessionChecks } from "./webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const REFS = join(here, "references");
const WIDTH = 1024;
const HEIGHT = 640;
// pixelmatch's colour distance per pixel, and the share of pixels that may
// differ (font rasterising differs a little between FreeType versions).
const THRESHOLD = 0.1;
const MAX_SHARE = 0.002;

const [program, out] = process.argv.slice(2);
if (!program || !out) {
  process.stderr.write("usage: node references_test.mjs PROGRAM OUT\n");
  process.exit(2);
}
const update = process.env.ORV_UPDATE_REFERENCES === "1";
rmSync(out, { recursive: true, force: true });

let PNG, pixelmatch;
try {
  const frontend = createRequire(join(here, "../../frontend/package.json"));
  PNG = frontend("pngjs").PNG;
  pixelmatch = (await import(frontend.resolve("pixelmatch"))).default;
} catch (e) {
  process.stderr.write(`references: skipped: no pngjs or pixelmatch in desktop/frontend (scripts/install-deps installs them): ${e.message}\n`);
  process.exit(77);
}
let fail;

async function shoot(s, theme) {
  const done = await s.executeAsync(`
    const [theme, done] = arguments;
    import("/core/shell.js")
      .then((m) => m.invoke("window_theme", { theme }))
      .then(async () => {
        const dark = matchMedia("(prefers-color-scheme: dark)");
        for (let i = 0; i < 200 && dark.matches !== (theme === "dark"); ++i) await new Promise((r) => setTimeout(r, 25));
        // Two frames: the new colours are painted.
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        done(dark.matches === (theme === "dark") ? "" : "the page did not turn " + theme);
      }, (e) => done("window_theme rejected: " + JSON.stringify(e)));`, theme);
  if (done !== "") fail(done);
  return PNG.sync.read(await s.screenshot());
}

function compare(name, shot) {
  const file = join(REFS, name + ".png");
  if (update) {
    mkdirSync(REFS, { recursive: true });
    writeFileSync(file, PNG.sync.write(shot));
    process.stderr.write(`references: wrote ${file}\n`);
    return;
  }
  if (!existsSync(file)) return fail(`no reference ${file} (make gui-references makes it)`);
  const ref = PNG.sync.read(readFileSync(file));
  mkdirSync(out, { recursive: true });
  const keep = () => writeFileSync(join(out, name + ".png"), PNG.sync.write(shot));
  if (ref.width !== shot.width || ref.height !== shot.height) {
    keep();
    return fail(`${name} is ${shot.width}x${shot.height}, its reference ${ref.width}x${ref.height}`);
  }
  const diff = new PNG({ width: ref.width, height: ref.height });
  const differ = pixelmatch(ref.data, shot.data, diff.data, ref.width, ref.height, { threshold: THRESHOLD });
  const share = differ / (ref.width * ref.height);
  process.stderr.write(`references: ${name}: ${differ} pixels differ\n`);
  if (share > MAX_SHARE) {
    keep();
    writeFileSync(join(out, name + "-diff.png"), PNG.sync.write(diff));
    fail(`${name}: ${differ} pixels (${(share * 100).toFixed(2)}%) differ from the reference; see ${join(out, name + "-diff.png")}`);
  }
}

await runSessionChecks("references", program, ["--fixture"], async (s, failWith) => {
  fail = failWith;
  await s.setWindowRect({ width: WIDTH, height: HEIGHT });
  await s.executeAsync(`
    const done = arguments[0];
    const shown = () => document.getElementById("app").textContent.startsWith("Orvalin ");
    (async () => { for (let i = 0; i < 200 && !shown(); ++i) await new Promise((r) => setTimeout(r, 25)); done(); })();`);
  const light = await shoot(s, "light");
  const dark = await shoot(s, "dark");
  // The themes differ in most pixels: the page follows the program's theme.
  if (light.width === dark.width && light.height === dark.height) {
    const differ = pixelmatch(light.data, dark.data, null, light.width, light.height, { threshold: THRESHOLD });
    if (differ < (light.width * light.height) / 2) fail(`light and dark differ in only ${differ} pixels`);
  } else {
    fail("light and dark shots differ in size");
  }
  compare("fixture-light", light);
  compare("fixture-dark", dark);
});
