// The outline's editing rules: which moves an entry allows, and the moves
// themselves. Every move takes the entry with its subtree (the entries after
// it that are deeper), so a heading never leaves its subitems behind. The
// functions never change their input: they return a new list with new
// entry objects where a level changed, and the moved subtree's new index.

export const MAX_LEVEL = 6;

const clampLevel = (n) => Math.min(MAX_LEVEL, Math.max(1, n));

// The index of the first entry after i whose level is not deeper than i's.
export function subtreeEnd(entries, i) {
  const level = entries[i].level;
  let end = i + 1;
  while (end < entries.length && entries[end].level > level) end++;
  return end;
}

// {up, down, left, right}: what entry i allows.
export function allowedMoves(entries, i) {
  if (!(i >= 0 && i < entries.length)) return { up: false, down: false, left: false, right: false };
  const end = subtreeEnd(entries, i);
  const level = entries[i].level;
  let deepest = false;
  for (let j = i; j < end; j++) if (entries[j].level >= MAX_LEVEL) deepest = true;
  return {
    up: i > 0,
    down: end < entries.length,
    left: level > 1,
    right: i > 0 && level <= entries[i - 1].level && !deepest,
  };
}

// A block inserted after an entry of level `before` (0 at the start) may
// open at most one level deeper than that entry; the whole block shifts
// with its first entry.
export function relevel(block, before) {
  if (block.length === 0) return block;
  const first = block[0].level;
  const shift = Math.min(first, before + 1) - first;
  if (shift === 0) return block;
  return block.map((e) => ({ ...e, level: clampLevel(e.level + shift) }));
}

function insertAt(rest, block, at) {
  const before = at > 0 ? rest[at - 1].level : 0;
  return [...rest.slice(0, at), ...relevel(block, before), ...rest.slice(at)];
}

// {entries, index}, or null when the move is not allowed.
export function moveUp(entries, i) {
  if (!allowedMoves(entries, i).up) return null;
  const level = entries[i].level;
  let n = i - 1;
  while (n > 0 && entries[n].level > level) n--;
  const end = subtreeEnd(entries, i);
  const block = entries.slice(i, end);
  const rest = [...entries.slice(0, i), ...entries.slice(end)];
  return { entries: insertAt(rest, block, n), index: n };
}

// Past the following sibling with its subtree, or past one shallower entry.
export function moveDown(entries, i) {
  if (!allowedMoves(entries, i).down) return null;
  const end = subtreeEnd(entries, i);
  const target = entries[end].level >= entries[i].level ? subtreeEnd(entries, end) : end + 1;
  const block = entries.slice(i, end);
  const rest = [...entries.slice(0, i), ...entries.slice(end)];
  const at = target - block.length;
  return { entries: insertAt(rest, block, at), index: at };
}

// delta −1 (left, one level up) or +1 (right, one level down).
export function shiftLevel(entries, i, delta) {
  const allowed = allowedMoves(entries, i);
  if (!(delta < 0 ? allowed.left : allowed.right)) return null;
  const end = subtreeEnd(entries, i);
  const out = entries.map((e, j) => (j >= i && j < end ? { ...e, level: clampLevel(e.level + delta) } : e));
  return { entries: out, index: i };
}

// What the outline view's buttons call by name.
export function applyMove(entries, i, move) {
  switch (move) {
    case "up":
      return moveUp(entries, i);
    case "down":
      return moveDown(entries, i);
    case "left":
      return shiftLevel(entries, i, -1);
    case "right":
      return shiftLevel(entries, i, 1);
    default:
      return null;
  }
}

// The characters file systems refuse in a name.
const FORBIDDEN = /[\\/:*?"<>|]/g;

// The export's suggested file name: the u-Bahn's option text, else "U" and
// its number, made safe as a name.
export function exportFileName(optionText, u) {
  const text = typeof optionText === "string" && optionText.trim() !== "" ? optionText : "U" + u;
  return text.replace(FORBIDDEN, "_") + ".md";
}
