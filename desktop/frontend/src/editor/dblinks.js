// The database-link syntax shared by the renderer, the editor and the panes:
// "[[R1 u2 v3]]" or "[[R1 u2 v3 label]]", and the bare address "R1 u2 v3"
// that "Copy address" puts on the clipboard.

// Numbers have 1 to 15 digits; all of them fit a safe integer, so only a
// zero makes one invalid.
const NUM = "(\\d{1,15})";
const LINK = `\\[\\[\\s*R${NUM}\\s+u${NUM}\\s+v${NUM}(?:\\s+([^\\]\\r\\n]*?))?\\s*\\]\\]`;
const LINK_SOURCE = LINK;
const BARE = new RegExp(`^\\s*R\\s*${NUM}[\\s,·]+u\\s*${NUM}[\\s,·]+v\\s*${NUM}\\s*$`, "i");
const WHOLE = new RegExp(`^${LINK}$`);

// A fresh global expression for scanning a text (callers keep their own
// lastIndex).
export function linkPattern() {
  return new RegExp(LINK_SOURCE, "g");
}

function number(digits) {
  const n = Number(digits);
  return Number.isSafeInteger(n) && n >= 1 ? n : null;
}

// {realm, u, v, label} of a match, or null when a number is not valid.
function fromMatch(m) {
  const realm = number(m[1]);
  const u = number(m[2]);
  const v = number(m[3]);
  if (realm === null || u === null || v === null) return null;
  const label = m[4] === undefined ? "" : m[4].trim();
  return { realm, u, v, label: label === "" ? null : label };
}

export function addressText({ realm, u, v }) {
  return `R${realm} u${u} v${v}`;
}

// A label may hold neither "]" (it would end the link) nor a line break.
export function validLabel(label) {
  return !/[\]\r\n]/.test(label);
}

// The link's text, or null when the label cannot be used. Runs of white
// space with a line break become one blank first.
export function formatLink(addr, label) {
  let text = "";
  if (label !== null && label !== undefined) {
    text = String(label)
      .replace(/\s*[\r\n]\s*/g, " ")
      .trim();
    if (!validLabel(text)) return null;
  }
  return "[[" + addressText(addr) + (text === "" ? "" : " " + text) + "]]";
}

// Every valid link in text order: {realm, u, v, label, from, to}, `to` one
// past the closing brackets.
export function findLinks(text) {
  const out = [];
  const re = linkPattern();
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    const link = fromMatch(m);
    if (link) out.push({ ...link, from: m.index, to: m.index + m[0].length });
    else re.lastIndex = m.index + 1; // an invalid match may hide a valid one after its "[["
  }
  return out;
}

// The first link whose range holds `pos` (both ends included), or null.
export function linkAt(text, pos) {
  return findLinks(text).find((l) => l.from <= pos && pos <= l.to) ?? null;
}

// {addr, label} from what the user typed or pasted: a bare address
// (label null) or exactly one whole link; else null.
export function parseAddressInput(text) {
  const s = String(text).trim();
  const bare = BARE.exec(s);
  if (bare) {
    const link = fromMatch([s, bare[1], bare[2], bare[3], undefined]);
    return link ? { addr: { realm: link.realm, u: link.u, v: link.v }, label: null } : null;
  }
  const whole = WHOLE.exec(s);
  if (!whole) return null;
  const link = fromMatch(whole);
  return link ? { addr: { realm: link.realm, u: link.u, v: link.v }, label: link.label } : null;
}

// The link at the very start of `text` ({realm, u, v, label, from: 0, to}),
// looking no further than the first "]]"; else null.
export function parseLinkAtStart(text) {
  if (!text.startsWith("[[")) return null;
  const close = text.indexOf("]]");
  if (close < 0) return null;
  const first = findLinks(text.slice(0, close + 2))[0];
  return first && first.from === 0 ? first : null;
}
