import MarkdownIt from "markdown-it";
import texmath from "markdown-it-texmath";
import katex from "katex/dist/katex.js";
import { markdownHtml } from "./src/editor/render.js";
const src = (await import("fs")).readFileSync("./bench/render.bench.mjs","utf8");
const fnText = src.slice(src.indexOf("function sampleText()"), src.indexOf("if (!dist)"));
const text = new Function(fnText + "; return sampleText;")()();
const mk = (f) => { const m = new MarkdownIt("default", { html: false, linkify: true, typographer: false, breaks: false }); f(m); m.use(texmath, { engine: katex, delimiters: ["dollars", "brackets"], katexOptions: { throwOnError: false, trust: false } }); return (t) => m.render(t); };
const v = {
  ref: mk(() => {}),
  noftp: mk((m) => m.linkify.add("ftp:", null)),
  noslash: mk((m) => m.linkify.add("//", null)),
  set: mk((m) => m.linkify.set({ fuzzyLink: true, fuzzyEmail: true, fuzzyIP: false })),
  ours: markdownHtml,
};
const time = (f) => { const t = performance.now(); f(text); return performance.now() - t; };
const res = Object.fromEntries(Object.keys(v).map((k) => [k, []]));
for (let w = 0; w < 2; w++) for (const k in v) v[k](text);
for (let i = 0; i < 9; i++) for (const k in v) res[k].push(time(v[k]));
for (const k in res) { const xs = res[k].sort((a,b)=>a-b); console.log(k, xs[xs.length>>1].toFixed(0), "min", xs[0].toFixed(0)); }
