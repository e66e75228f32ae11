import MarkdownIt from "markdown-it";
import texmath from "markdown-it-texmath";
import katex from "katex/dist/katex.js";
import { addressText, parseLinkAtStart } from "./src/editor/dblinks.js";
const src = (await import("node:fs")).readFileSync("bench/render.bench.mjs","utf8");
const fn = src.slice(src.indexOf("function sampleText"), src.indexOf("if (!dist)"));
const text = new Function(fn + "; return sampleText;")()();
function make(o) {
const md = new MarkdownIt("default", { html: false, linkify: true, typographer: false, breaks: false });
const escapeHtml = md.utils.escapeHtml;
if (o.l) md.linkify.add("ftp:", null).add("//", null).set({ fuzzyLink: true, fuzzyEmail: true, fuzzyIP: false });
md.use(texmath, { engine: katex, delimiters: ["dollars", "brackets"], katexOptions: { throwOnError: false, trust: false } });
if (o.d) { md.inline.ruler.before("link", "dblink", (state, silent) => {
  const pos = state.pos;
  if (state.src.charCodeAt(pos) !== 0x5b || state.src.charCodeAt(pos + 1) !== 0x5b) return false;
  const link = parseLinkAtStart(state.src.slice(pos, state.posMax));
  if (link === null) return false;
  if (!silent) { const token = state.push("dblink", "a", 0); token.meta = { realm: link.realm, u: link.u, v: link.v, label: link.label }; }
  state.pos = pos + link.to; return true;
});
md.renderer.rules.dblink = (tokens, idx) => {
  const { realm, u, v, label } = tokens[idx].meta;
  const address = addressText({ realm, u, v });
  return `<a class="dblink" href="#" data-realm="${realm}" data-u="${u}" data-v="${v}" title="${escapeHtml(address)}">` + escapeHtml(label ?? address) + "</a>";
}; }
const TASK = /^\[([ xX])\](?=\s|$)/;
if (o.t) md.core.ruler.push("task_list", (state) => {
  const tokens = state.tokens;
  for (let i = 2; i < tokens.length; i++) {
    const inline = tokens[i];
    if (inline.type !== "inline" || tokens[i - 1].type !== "paragraph_open" || tokens[i - 2].type !== "list_item_open") continue;
    const first = inline.children[0];
    if (!first || first.type !== "text") continue;
    const m = TASK.exec(first.content);
    if (m === null) continue;
    first.content = first.content.slice(4);
    const box = new state.Token("html_inline", "", 0);
    box.content = `<input class="task-box" type="checkbox" disabled${m[1] === " " ? "" : " checked"}> `;
    inline.children.unshift(box);
    tokens[i - 2].attrJoin("class", "task-item");
  }
});
if (o.f) { const standardFence = md.renderer.rules.fence;
md.renderer.rules.fence = (tokens, idx, options, env, self) => {
  const token = tokens[idx];
  if (token.info.trim() !== "mermaid") return standardFence(tokens, idx, options, env, self);
  return `<pre class="mermaid">${escapeHtml(token.content)}</pre>\n`;
}; }
return md;
}
const t = (f) => { global.gc(); const a = performance.now(); f(); return performance.now() - a; };
const med = (xs) => xs.sort((a,b)=>a-b)[xs.length>>1];
const vs = { base: {}, l: {l:1}, d: {d:1}, t: {t:1}, f: {f:1}, all: {l:1,d:1,t:1,f:1} };
const mds = Object.fromEntries(Object.entries(vs).map(([k,v]) => [k, make(v)]));
for (const m of Object.values(mds)) m.render(text);
const res = Object.fromEntries(Object.keys(vs).map(k=>[k,[]]));
for (let i=0;i<7;i++) for (const [k,m] of Object.entries(mds)) res[k].push(t(()=>m.render(text)));
for (const k in res) console.log(k, med(res[k]).toFixed(0));
