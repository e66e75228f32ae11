// Mr. Limiter's rules: which scene of the catalogue he tells next, what the
// games (visits, chatty mode, the question box) count, how a scene's lines
// become turns, stage lines and closing words, and how placeholders are
// filled. Pure: the random source, the clock and the formats come in.
//
// A scene is {id, cat, rel, flags, lines: [[speaker, text], ...]}; scenes
// travel in the store, so anything of another shape is dropped or
// read as empty.

export const MOODS = Object.freeze(["calm", "some", "yellow", "red", "chronic"]);

const CATEGORY_MOOD = new Map([
  ["ruhig", "calm"],
  ["etwas", "some"],
  ["gelb", "yellow"],
  ["rot", "red"],
  ["chronisch", "chronic"],
]);
const MOOD_CATEGORY = new Map([...CATEGORY_MOOD].map(([c, m]) => [m, c]));

export const HOUR_MS = 3600000;
const VISIT_BURST_MS = 120000;
export const CHATTY_GAP_MS = 300000;
const CLICK_WINDOW_MS = 1800000;
const CHATTY_CLICKS = 10;
const LAST_SHOWN = 5;

// The scenes as the store sent them, kept only in the form used here.
export function scenes(raw) {
  if (!Array.isArray(raw)) return [];
  const out = [];
  for (const r of raw) {
    if (!r || typeof r !== "object" || typeof r.id !== "string" || r.id === "") continue;
    const rel = Number(r.rel);
    out.push({
      id: r.id,
      cat: typeof r.cat === "string" ? r.cat : "",
      rel: Number.isSafeInteger(rel) && rel > 0 ? rel : 0,
      flags: Array.isArray(r.flags) ? r.flags.filter((f) => typeof f === "string") : [],
      lines: Array.isArray(r.lines)
        ? r.lines.filter((l) => Array.isArray(l) && typeof l[0] === "string" && typeof l[1] === "string").map((l) => [l[0], l[1]])
        : [],
    });
  }
  return out;
}

const flagged = (text, flag) => text.flags.includes(flag);

// The day's mood of a health value; "calm" without one (or for a word this
// view does not know).
export function dayMood(value) {
  const m = value && typeof value === "object" ? value.mood : null;
  return MOODS.includes(m) ? m : "calm";
}

// All scenes but the "komplett" one, and in the mild mode none of the
// coarse ones.
export function availableTexts(texts, mode) {
  return texts.filter((t) => !flagged(t, "komplett") && !(mode === "mild" && flagged(t, "derb")));
}

export function readCount(available, read) {
  const seen = new Set(Array.isArray(read) ? read : []);
  return available.filter((t) => seen.has(t.id)).length;
}

// The answers of the question box in this mode.
export function askTexts(texts, mode) {
  return texts.filter((t) => flagged(t, "frage") && !(mode === "mild" && flagged(t, "derb")));
}

// One element uniformly at random; null for an empty list.
export function uniform(list, random) {
  if (list.length === 0) return null;
  const i = Math.floor(random() * list.length);
  return list[Math.min(Math.max(i, 0), list.length - 1)];
}

// A random pick that avoids the last five scenes shown while others remain.
export function randomPick(list, lastShown, random) {
  const fresh = list.filter((t) => !lastShown.includes(t.id));
  return uniform(fresh.length > 0 ? fresh : list, random);
}

// What lives as long as the window: the last scenes shown (newest first),
// the activations of the last hour, the clicks on "another one" of the last
// half hour, and chatty mode.
export function limiterState() {
  return { lastShown: [], visits: [], clicks: [], chatty: false };
}

// Whether `t` lies at most `span` before `now`; times after it (a clock
// set back) count as gone.
const within = (t, now, span) => now - t >= 0 && now - t <= span;

export function recordVisit(state, now) {
  state.visits = state.visits.filter((t) => within(t, now, HOUR_MS));
  state.visits.push(now);
}

// A click after five quiet minutes ends chatty mode and starts the count
// afresh: the clicks before the pause would otherwise switch it straight
// back on.
export function recordClick(state, now) {
  const last = state.clicks.at(-1);
  if (last !== undefined && now - last > CHATTY_GAP_MS) {
    state.chatty = false;
    state.clicks = [];
  }
  state.clicks.push(now);
  state.clicks = state.clicks.filter((t) => within(t, now, CLICK_WINDOW_MS));
  if (state.clicks.length >= CHATTY_CLICKS) state.chatty = true;
}

export function noteShown(state, id) {
  state.lastShown = [id, ...state.lastShown].slice(0, LAST_SHOWN);
}

// The visit flag earned by this many activations in the last hour and the
// last two minutes; null for none.
export function visitFlag(state, now) {
  const v = state.visits.filter((t) => within(t, now, HOUR_MS)).length;
  const w = state.visits.filter((t) => within(t, now, VISIT_BURST_MS)).length;
  for (const n of [100, 50, 30, 20]) if (v === n) return "besuch" + n;
  return w === 10 ? "besuch10" : null;
}

// The scene to tell for a health value (or null): {text, kind, patch}, where
// patch holds the settings the choice changes (limiterDone, limiterSeenRel).
// `prefs`: {mode, read, seenRel, done}. Ends chatty mode when the last click
// lies more than five minutes back.
export function chooseText({ texts, prefs, value, state, random, now }) {
  const available = availableTexts(texts, prefs.mode);
  if (available.length === 0) return null;
  const read = new Set(Array.isArray(prefs.read) ? prefs.read : []);
  const unread = available.filter((t) => !read.has(t.id));
  const pick = (list) => randomPick(list, state.lastShown, random);

  if (unread.length === 0 && prefs.done !== true) {
    const last = texts.find((t) => flagged(t, "komplett"));
    if (last) return { text: last, kind: "done", patch: { limiterDone: true } };
  }

  const lastClick = state.clicks.at(-1);
  if (state.chatty && (lastClick === undefined || now - lastClick > CHATTY_GAP_MS)) state.chatty = false;
  if (state.chatty) {
    const older = available.filter((t) => !state.lastShown.includes(t.id));
    const list = unread.length > 0 ? unread : older.length > 0 ? older : available;
    return { text: uniform(list, random), kind: "chatty", patch: {} };
  }

  const visit = visitFlag(state, now);
  if (visit !== null) {
    const text = pick(available.filter((t) => flagged(t, visit)));
    if (text) return { text, kind: "normal", patch: {} };
  }

  const releases = available.filter((t) => t.cat === "release");
  const newest = releases.reduce((m, t) => Math.max(m, t.rel), 0);
  if (newest > (Number(prefs.seenRel) || 0)) {
    const text = pick(releases.filter((t) => t.rel === newest));
    if (text) return { text, kind: "release", patch: { limiterSeenRel: newest } };
  }

  if (value && Number(value.elapsed_ms) < HOUR_MS && random() < 0.5) {
    const text = pick(available.filter((t) => flagged(t, "morgen")));
    if (text) return { text, kind: "normal", patch: {} };
  }

  if (random() < 1 / 60) {
    const text = pick(available.filter((t) => flagged(t, "jp")));
    if (text) return { text, kind: "jp", patch: {} };
  }

  const mood = dayMood(value);
  if ((mood === "calm" || mood === "some") && random() < 1 / 25) {
    const text = pick(available.filter((t) => flagged(t, "gefuehlt")));
    if (text) return { text, kind: "felt", patch: {} };
  }

  for (const m of [mood, ...MOODS.filter((x) => x !== mood)]) {
    const list = available.filter((t) => t.cat === MOOD_CATEGORY.get(m));
    if (list.length > 0) return { text: pick(list), kind: "normal", patch: {} };
  }
  return null;
}

// The mood of a scene of its own: love for a rare one, fury for a felt one,
// else its category's.
export function textMood(text) {
  if (flagged(text, "jp")) return "love";
  if (flagged(text, "gefuehlt")) return "felt";
  return CATEGORY_MOOD.get(text.cat) ?? "calm";
}

// The face Mr. Limiter makes while telling a scene of that kind.
export function faceMood(kind, text, value) {
  if (kind === "chatty") return textMood(text);
  if (kind === "done" || kind === "jp") return "love";
  if (kind === "felt") return "felt";
  return dayMood(value);
}

// The badge beside his name: {key, className}.
export function moodBadge(kind, value) {
  switch (kind) {
    case "chatty":
      return { key: "hl.chatty.badge", className: "badge badge-accent" };
    case "done":
      return { key: "hl.done.badge", className: "badge badge-accent" };
    case "felt":
      return { key: "hl.felt", className: "badge badge-red" };
    case "release":
      return { key: "hl.release", className: "badge badge-accent" };
    default: {
      const m = dayMood(value);
      return { key: "hl.mood." + m, className: "badge mood-b-" + m };
    }
  }
}

const LETTER = /[A-Za-zÄÖÜäöüß]/g;
const LOWER = /[a-zäöüß]/g;

// Shouted: at least six letters (A–Z, umlauts, ß) and under 15 % of them
// lower case.
export function isShouted(text) {
  const letters = String(text).match(LETTER) ?? [];
  if (letters.length < 6) return false;
  const lower = letters.join("").match(LOWER)?.length ?? 0;
  return lower / letters.length < 0.15;
}

export function isQuiet(text) {
  const s = String(text).trim();
  return s === "…" || s === "...";
}

const FIGURES = new Set(["wods", "hard", "wait", "pressure"]);
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

const count = (v) => {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? n : 0;
};

// Fills {wods}, {hard}, {wait}, {pressure}, {neu} and {alle}. Without a
// health value the day's figures are unknown: {wods} reads 0, the others
// "…". Names it does not know stay as written. `fmt`: {int, duration}.
export function fillLine(text, { value = null, neu = 0, alle = 0 }, fmt) {
  return String(text).replace(PLACEHOLDER, (whole, name) => {
    if (name === "neu") return fmt.int(count(neu));
    if (name === "alle") return fmt.int(count(alle));
    if (!FIGURES.has(name)) return whole;
    if (!value) return name === "wods" ? "0" : "…";
    switch (name) {
      case "wods":
        return fmt.int(count(value.waits));
      case "hard":
        return fmt.int(count(value.hard));
      case "pressure":
        return fmt.int(count(value.pressure_pct));
      default:
        return fmt.duration(count(value.wait_ms));
    }
  });
}

// Closing words as verse lines: split at every slash with white space on
// both sides.
export function closingLines(text) {
  return String(text)
    .split(/\s+\/\s+/)
    .map((l) => l.trim());
}

const sideOf = (speaker) => (speaker === "L" || speaker === "Z" ? "left" : "right");

// A scene as the dialogue shows it: parts in order, each a stage line
// {stage: text} or a turn {speaker, side, bubbles: [{text, quiet, shout}]},
// where consecutive lines of one speaker share a turn and a stage line
// closes it; and the closing words, each a list of verse lines. `fill` fills
// a line's placeholders; shouting is judged on the line as written.
export function dialogue(text, fill) {
  const parts = [];
  let open = null;
  for (const [speaker, said] of text.lines) {
    if (speaker === "~") continue;
    if (speaker === "*") {
      open = null;
      parts.push({ stage: fill(said) });
      continue;
    }
    const quiet = isQuiet(said);
    const bubble = { text: quiet ? "" : fill(said), quiet, shout: isShouted(said) };
    if (open && open.speaker === speaker) {
      open.bubbles.push(bubble);
      continue;
    }
    open = { speaker, side: sideOf(speaker), bubbles: [bubble] };
    parts.push(open);
  }
  return { parts, closing: closings(text, fill) };
}

// A scene as the question box's answer: every line a turn of its own,
// stage lines as written, no quiet dots.
export function answer(text, fill) {
  const parts = [];
  for (const [speaker, said] of text.lines) {
    if (speaker === "~") continue;
    if (speaker === "*") parts.push({ stage: said });
    else parts.push({ speaker, side: sideOf(speaker), bubbles: [{ text: fill(said), quiet: false, shout: isShouted(said) }] });
  }
  return { parts, closing: closings(text, fill) };
}

function closings(text, fill) {
  return text.lines.filter(([speaker, said]) => speaker === "~" && said.trim() !== "").map(([, said]) => closingLines(fill(said)));
}

// How many scenes came with the release of `text`.
export function releaseSize(available, text) {
  return available.filter((t) => t.rel === text.rel).length;
}
