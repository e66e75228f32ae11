// Where the terms of a search occur in a text, as the search itself finds
// them: case-folded, whole words unless the term says otherwise, and CJK
// runs matched by their character sequence. The panes mark these places in
// the editor and in the rendered preview.

const CJK_SET =
  "\\u3005-\\u3007\\u3041-\\u309F\\u30A0-\\u30FF\\u31F0-\\u31FF\\u3400-\\u4DBF\\u4E00-\\u9FFF" +
  "\\uAC00-\\uD7A3\\uF900-\\uFAFF\\uFF66-\\uFF9F\\u{20000}-\\u{2FA1F}\\u{30000}-\\u{323AF}";
const WORD = /[\p{L}\p{N}_]/u;
const CJK = new RegExp(`[${CJK_SET}]`, "u");
// A word character that is not CJK, and a CJK word character.
const PLAIN_W = `(?:(?![${CJK_SET}])[\\p{L}\\p{N}_])`;
const CJK_W = `(?:(?=[\\p{L}\\p{N}_])[${CJK_SET}])`;
const NON_W = "[^\\p{L}\\p{N}_]";

const isWord = (c) => WORD.test(c);
const isCjk = (c) => isWord(c) && CJK.test(c);

function foldChar(c) {
  const low = c.toLowerCase();
  if (low === "ß") return "ss";
  if (low === "ς") return "σ";
  if (low === "ſ") return "s";
  return low;
}

// The folded text and, per code unit of it, the unfolded range it came from.
function fold(text) {
  let out = "";
  const from = [];
  const to = [];
  let i = 0;
  for (const c of text) {
    const f = foldChar(c);
    for (let k = 0; k < f.length; k++) {
      from.push(i);
      to.push(i + c.length);
    }
    out += f;
    i += c.length;
  }
  return { text: out, from, to };
}

// Only the characters that are syntax outside a class: under the "u" flag any
// other escape, such as \-, is an error.
const escape = (s) => s.replace(/[\\^$.*+?()[\]{}|/]/g, "\\$&");

// Runs of word characters, each all CJK or all not; other characters end a
// run and are dropped.
function runs(text) {
  const out = [];
  let cur = null;
  for (const c of text) {
    if (!isWord(c)) {
      cur = null;
      continue;
    }
    const cjk = isCjk(c);
    if (cur === null || cur.cjk !== cjk) {
      cur = { cjk, text: "" };
      out.push(cur);
    }
    cur.text += c;
  }
  return out;
}

function termPattern(term) {
  const raw = typeof term === "string" ? term : term?.text;
  const kind = typeof term === "object" && term !== null ? term.kind : "word";
  const text = fold(String(raw ?? "").trim()).text;
  if (text === "") return null;
  if (kind === "part") return escape(text);
  if (kind === "prefix") return `(?<!${PLAIN_W})` + escape(text);
  const parts = runs(text);
  if (parts.length === 0) return null;
  let p = "";
  parts.forEach((r, i) => {
    const first = i === 0;
    const last = i === parts.length - 1;
    if (!first) p += parts[i - 1].cjk === r.cjk ? `${NON_W}+` : `${NON_W}*`;
    const single = r.cjk && [...r.text].length === 1 && parts.length > 1;
    if (r.cjk) {
      if (!first || single) p += `(?<![${CJK_SET}])`;
      p += escape(r.text);
      if (!last || single) p += `(?![${CJK_SET}])`;
    } else {
      if (first) p += `(?<!${PLAIN_W})`;
      p += escape(r.text);
      if (last) p += `(?!${PLAIN_W})`;
    }
  });
  return p;
}

function patterns(terms) {
  const out = [];
  for (const term of Array.isArray(terms) ? terms : []) {
    const p = termPattern(term);
    if (p !== null) out.push(new RegExp(p, "gu"));
  }
  return out;
}

function ranges(text, pats) {
  const f = fold(String(text ?? ""));
  const found = [];
  for (const re of pats) {
    re.lastIndex = 0;
    let m;
    while ((m = re.exec(f.text)) !== null) {
      if (m[0].length === 0) {
        re.lastIndex++;
        continue;
      }
      found.push([f.from[m.index], f.to[m.index + m[0].length - 1]]);
    }
  }
  found.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const merged = [];
  for (const r of found) {
    const last = merged[merged.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else merged.push(r);
  }
  return merged;
}

// Every match of the terms ({text, kind}: "word", "phrase", "prefix" or
// "part") as [start, end) in the text, sorted, touching ranges merged.
export function searchHitRanges(text, terms) {
  return ranges(text, patterns(terms));
}

const SKIP = "script, style, .katex, svg";

// Marks the matches in the element's text with mark.search-hit elements
// (earlier marks are removed first) and returns the first mark, or null.
export function markSearchHits(element, terms) {
  for (const old of [...element.querySelectorAll("mark.search-hit")]) {
    const parent = old.parentNode;
    old.replaceWith(...old.childNodes);
    parent.normalize();
  }
  const pats = patterns(terms);
  if (pats.length === 0) return null;
  const doc = element.ownerDocument;
  const walker = doc.createTreeWalker(element, 4 /* NodeFilter.SHOW_TEXT */);
  const nodes = [];
  for (let n = walker.nextNode(); n !== null; n = walker.nextNode()) {
    if (n.parentElement && n.parentElement.closest(SKIP)) continue;
    nodes.push(n);
  }
  let first = null;
  for (const node of nodes) {
    const found = ranges(node.data, pats);
    // From the end, so the earlier offsets stay valid.
    for (let i = found.length - 1; i >= 0; i--) {
      const [from, to] = found[i];
      const hit = node.splitText(from);
      hit.splitText(to - from);
      const mark = doc.createElement("mark");
      mark.className = "search-hit";
      hit.replaceWith(mark);
      mark.append(hit);
      if (i === 0 && first === null) first = mark;
    }
  }
  return first;
}
