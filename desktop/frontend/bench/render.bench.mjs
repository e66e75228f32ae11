// renderMarkdown of the built bundle on a 1 MiB text with 200 formulas,
// against markdown-it, texmath and KaTeX called directly (the same options,
// linkify's included; none of the program's rules) in the same page and run. Both put the HTML
// into an element; the median of several alternating runs is compared.
// Goal: at most 1.3x.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Harness, assetPath, startupReply } from "../test/harness.mjs";

const GOAL = 1.3;
const RUNS = 11;
const frontend = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const dist = process.env.ORV_FRONTEND_DIST || process.argv[2];

function fail(text) {
  process.stderr.write("render bench: " + text + "\n");
  process.exit(1);
}

// About 1 MiB of ordinary Markdown: headings, paragraphs with emphasis,
// links, database links, lists with task boxes, code, tables, and 200
// formulas spread evenly (half inline, half display).
function sampleText() {
  const parts = [];
  let size = 0;
  let i = 0;
  const blocks = (n) => [
    `## Section ${n}\n`,
    `Some *emphasis*, **strong** text and \`code\` with a [link](https://example.org/${n}) and ` +
      `[[R1 u${n + 1} v${n + 100} Note ${n}]] in a paragraph that runs on for a while so the line is long enough.\n`,
    `- item one with www.example.org\n- [x] done ${n}\n- [ ] open ${n}\n`,
    "```js\nconst x = " + n + ";\n```\n",
    `| a | b |\n|---|--:|\n| ${n} | ${n * 2} |\n`,
    `> quoted text ${n}, more of it and ~~struck~~ words.\n`,
  ];
  while (size < 1024 * 1024) {
    for (const b of blocks(i)) {
      parts.push(b);
      size += b.length + 1;
    }
    i++;
  }
  // 200 formulas at even distances.
  const step = Math.floor(parts.length / 200);
  for (let k = 0; k < 200; k++) {
    const at = k * step;
    parts[at] +=
      k % 2 === 0
        ? `\nInline $\\sum_{i=1}^{${k + 2}} \\frac{x_i^2}{\\sqrt{i}}$ formula.\n`
        : `\n$$\n\\int_0^{${k}} e^{-t^2}\\,dt = \\frac{\\sqrt{\\pi}}{2}\\operatorname{erf}(${k})\n$$ (${k})\n`;
  }
  return parts.join("\n");
}

if (!dist) fail("usage: node bench/render.bench.mjs DIST (or ORV_FRONTEND_DIST)");
const markdownModule = assetPath(dist, /^markdown-\w+\.js$/);

// The reference: the three libraries with the renderer's options.
const work = mkdtempSync(join(tmpdir(), "orvalin-render-bench-"));
const plain = join(work, "plain.js");
try {
  const esbuild = await import("esbuild");
  await esbuild.build({
    stdin: {
      contents: `
        import MarkdownIt from "markdown-it";
        import texmath from "markdown-it-texmath";
        import katex from "katex/dist/katex.js";
        const md = new MarkdownIt("default", { html: false, linkify: true, typographer: false, breaks: false });
        md.linkify.add("ftp:", null).add("//", null).set({ fuzzyLink: true, fuzzyEmail: true, fuzzyIP: false });
        md.use(texmath, { engine: katex, delimiters: ["dollars", "brackets"], katexOptions: { throwOnError: false, trust: false } });
        export function plainRender(element, text) { element.innerHTML = md.render(text); }
        export function plainHtml(text) { return md.render(text); }
      `,
      resolveDir: frontend,
      loader: "js",
    },
    bundle: true,
    format: "esm",
    minify: true,
    target: "es2022",
    outfile: plain,
    logLevel: "warning",
  });
} catch (e) {
  rmSync(work, { recursive: true, force: true });
  fail("could not build the reference: " + e.message);
}

function handler(cmd) {
  return cmd === "eula_text" ? { version: "1.0", text: "Terms" } : startupReply(cmd);
}

let h;
try {
  h = await Harness.start({ dist, handler, files: { "/bench/plain.js": plain } });
  const page = await h.open("main");
  await page.waitForSelector(".eula-gate");
  const text = sampleText();
  const times = await page.evaluate(
    async ([src, text, runs]) => {
      const md = await import(src);
      const { plainRender, plainHtml } = await import("/bench/plain.js");
      const host = document.createElement("div");
      host.className = "markdown-body";
      document.body.replaceChildren(host);
      const ours = [];
      const ref = [];
      const time = (fn) => {
        const t0 = performance.now();
        fn();
        return performance.now() - t0;
      };
      // one warm-up each, then alternating runs
      md.renderMarkdown(host, text, false);
      plainRender(host, text);
      // which one goes first alternates, so neither always pays the other's garbage
      for (let i = 0; i < runs; i++) {
        const a = () => ours.push(time(() => md.renderMarkdown(host, text, false)));
        const b = () => ref.push(time(() => plainRender(host, text)));
        if (i % 2 === 0) a(), b();
        else b(), a();
      }
      const formulas = host.querySelectorAll(".katex").length;
      // the parser alone, HTML string without the page's part
      const oursHtml = [];
      const refHtml = [];
      for (let i = 0; i < runs; i++) {
        const a = () => oursHtml.push(time(() => md.markdownHtml(text)));
        const b = () => refHtml.push(time(() => plainHtml(text)));
        if (i % 2 === 0) a(), b();
        else b(), a();
      }
      return { ours, ref, oursHtml, refHtml, formulas, chars: text.length };
    },
    [markdownModule, text, RUNS],
  );
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const ours = median(times.ours);
  const ref = median(times.ref);
  if (times.formulas !== 200) fail(`the text rendered ${times.formulas} formulas, not 200`);
  const ratio = ours / ref;
  process.stdout.write(
    `renderMarkdown, ${times.chars} characters with 200 formulas (median of ${RUNS}):\n` +
      `  renderMarkdown                       ${ours.toFixed(1)} ms\n` +
      `  markdown-it + texmath + KaTeX alone  ${ref.toFixed(1)} ms\n` +
      `  ratio ${ratio.toFixed(2)}x (goal: at most ${GOAL}x) ${ratio <= GOAL ? "met" : "NOT met"}\n` +
      `HTML string only: markdownHtml ${median(times.oursHtml).toFixed(1)} ms, ` +
      `reference ${median(times.refHtml).toFixed(1)} ms, ratio ${(median(times.oursHtml) / median(times.refHtml)).toFixed(2)}x\n`,
  );
  if (h.errors.length > 0) fail("the page reported errors: " + h.errors.join("; "));
} catch (e) {
  fail(e instanceof Error ? e.stack : String(e));
} finally {
  if (h) await h.close();
  rmSync(work, { recursive: true, force: true });
}
