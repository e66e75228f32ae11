// The one Markdown renderer of the front end: markdown-it with raw HTML off,
// mathematics through texmath and KaTeX, and three rules of our own (task
// boxes, database links, diagram fences). Diagrams are drawn by Mermaid,
// which is loaded only when a text holds a diagram.
import MarkdownIt from "markdown-it";
import texmath from "markdown-it-texmath";
// The file texmath's own require("katex") resolves to, so one copy ships.
import katex from "katex/dist/katex.js";
import { addressText, parseLinkAtStart } from "./dblinks.js";

const md = new MarkdownIt("default", { html: false, linkify: true, typographer: false, breaks: false });
const escapeHtml = md.utils.escapeHtml;

// Bare web and mail addresses only; markdown-it's validateLink still refuses
// script, file and non-image data targets of every link.
md.linkify.add("ftp:", null).add("//", null).set({ fuzzyLink: true, fuzzyEmail: true, fuzzyIP: false });

md.use(texmath, {
  engine: katex,
  delimiters: ["dollars", "brackets"],
  katexOptions: { throwOnError: false, trust: false },
});

// "[[R1 u2 v3 label]]" before the standard link rule sees the brackets.
md.inline.ruler.before("link", "dblink", (state, silent) => {
  const pos = state.pos;
  if (state.src.charCodeAt(pos) !== 0x5b || state.src.charCodeAt(pos + 1) !== 0x5b) return false;
  const link = parseLinkAtStart(state.src.slice(pos, state.posMax));
  if (link === null) return false;
  if (!silent) {
    const token = state.push("dblink", "a", 0);
    token.meta = { realm: link.realm, u: link.u, v: link.v, label: link.label };
  }
  state.pos = pos + link.to;
  return true;
});

// The numbers are safe integers checked by the link syntax; texts are escaped.
md.renderer.rules.dblink = (tokens, idx) => {
  const { realm, u, v, label } = tokens[idx].meta;
  const address = addressText({ realm, u, v });
  return (
    `<a class="dblink" href="#" data-realm="${realm}" data-u="${u}" data-v="${v}" title="${escapeHtml(address)}">` +
    escapeHtml(label ?? address) +
    "</a>"
  );
};

// "- [ ] text", "- [x] text": a disabled box in place of the bullet.
const TASK = /^\[([ xX])\](?=\s|$)/;
md.core.ruler.push("task_list", (state) => {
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

const standardFence = md.renderer.rules.fence;
md.renderer.rules.fence = (tokens, idx, options, env, self) => {
  const token = tokens[idx];
  if (token.info.trim() !== "mermaid") return standardFence(tokens, idx, options, env, self);
  return `<pre class="mermaid">${escapeHtml(token.content)}</pre>\n`;
};

// An ordinary link's title is its address, written with the link.
const standardLinkOpen = md.renderer.rules.link_open ?? ((tokens, idx, options, env, self) => self.renderToken(tokens, idx, options));
md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
  tokens[idx].attrSet("title", tokens[idx].attrGet("href") ?? "");
  return standardLinkOpen(tokens, idx, options, env, self);
};

// The parser's HTML for a text.
export function markdownHtml(text) {
  return md.render(String(text ?? ""));
}

// The webview never follows a link from rendered text, diagrams' links
// included: one listener per element catches the clicks of all of them.
function keepHere(event) {
  if (event.target instanceof Element && event.target.closest("a")) event.preventDefault();
}
const guarded = new WeakSet();

let mermaidLoad = null;
// Window-wide, so blocks of every preview in the window get distinct ids.
let diagramCount = 0;

function loadMermaid() {
  if (mermaidLoad === null) {
    mermaidLoad = import("mermaid").then(
      (m) => m.default,
      (e) => {
        mermaidLoad = null;
        throw e;
      },
    );
  }
  return mermaidLoad;
}

async function drawDiagrams(blocks, dark) {
  for (const block of blocks) block.id = "mmd-" + ++diagramCount;
  let mermaid;
  try {
    mermaid = await loadMermaid();
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: "strict",
      theme: dark ? "dark" : "default",
      suppressErrorRendering: true,
    });
  } catch (e) {
    console.error("Mermaid:", e);
    return;
  }
  for (const block of blocks) {
    const source = block.textContent;
    try {
      // Mermaid removes any element that carries the id it is given, and
      // empties the block it draws in.
      const { svg } = await mermaid.render(block.id + "-svg", source, block);
      // Click bindings are left out: strict diagrams get none to run.
      block.innerHTML = svg;
    } catch (e) {
      block.textContent = source;
      console.error("Mermaid:", e);
    }
  }
}

// Replaces the element's content with the rendered text. The promise is
// settled once the diagrams are drawn (or failed); it never rejects.
export function renderMarkdown(element, text, dark) {
  element.innerHTML = markdownHtml(text).trimEnd();
  if (!guarded.has(element)) {
    element.addEventListener("click", keepHere);
    guarded.add(element);
  }
  const blocks = [...element.querySelectorAll("pre.mermaid")];
  return blocks.length === 0 ? Promise.resolve() : drawDiagrams(blocks, dark);
}
