// The fixture page, light and dark, against the reference pictures beside
// this file: the view at a fixed window size, themed through the
// window_theme command, compared with pixelmatch. A picture that differs in
// more than a small share of its pixels fails; the shot and a diff image
// are then written to OUT. With ORV_UPDATE_REFERENCES=1 in the environment
// the shots replace the references instead (make gui-references).
//
// usage: node references_test.mjs PROGRAM OUT
import { rmSync } from "node:fs";
import { pictureTools, referenceComparer, THRESHOLD } from "./references.mjs";
import { runSessionChecks } from "./webdriver.mjs";

const WIDTH = 1024;
const HEIGHT = 640;

const [program, out] = process.argv.slice(2);
if (!program || !out) {
  process.stderr.write("usage: node references_test.mjs PROGRAM OUT\n");
  process.exit(2);
}
rmSync(out, { recursive: true, force: true });

const tools = await pictureTools("references");
const { PNG, pixelmatch } = tools;
let fail;
const compare = referenceComparer({ tag: "references", out, tools, fail: () => fail });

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
