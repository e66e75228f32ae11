import { test } from "node:test";
import assert from "node:assert/strict";
import {
  answer,
  askTexts,
  availableTexts,
  chooseText,
  closingLines,
  dayMood,
  dialogue,
  faceMood,
  fillLine,
  isShouted,
  limiterState,
  moodBadge,
  noteShown,
  readCount,
  recordClick,
  recordVisit,
  releaseSize,
  scenes,
  visitFlag,
} from "./limiter.js";
import { seededRandom } from "./limiter_chance.js";

const scene = (id, cat, rel, flags = [], lines = [["L", "Scene " + id]]) => ({ id, cat, rel, flags, lines });

const CATALOGUE = [
  scene("r-1", "ruhig", 1),
  scene("r-2", "ruhig", 1, ["derb"]),
  scene("e-1", "etwas", 1),
  scene("y-1", "gelb", 1),
  scene("x-1", "rot", 1),
  scene("c-1", "chronisch", 2, ["derb"]),
  scene("rel-1", "release", 2),
  scene("rel-2", "release", 3),
  scene("rel-3", "release", 3),
  scene("s-m", "sonder", 1, ["morgen"]),
  scene("s-jp", "sonder", 2, ["jp"]),
  scene("r-f", "ruhig", 1, ["gefuehlt"]),
  scene("s-10", "sonder", 1, ["besuch10"]),
  scene("s-20", "sonder", 1, ["besuch20"]),
  scene("s-30", "sonder", 1, ["besuch30"]),
  scene("s-done", "sonder", 3, ["komplett"]),
  scene("q-1", "sonder", 1, ["frage"]),
  scene("q-d", "sonder", 1, ["frage", "derb"]),
];
const ALL_IDS = CATALOGUE.filter((s) => !s.flags.includes("komplett")).map((s) => s.id);

// A random source that hands out exactly these draws, in order, and fails
// on one more: a case shows which draws its rule takes.
function draws(...values) {
  const left = [...values];
  const fn = () => {
    if (left.length === 0) throw new Error("one draw more than scripted");
    return left.shift();
  };
  fn.left = left;
  return fn;
}

const T0 = Date.UTC(2024, 4, 10, 9, 0, 0);
const MIN = 60000;

function choose({ texts = CATALOGUE, mode = "original", read = [], seenRel = 3, done = false, value = { mood: "calm", elapsed_ms: 5 * 3600000 }, state = limiterState(), random, now = T0 }) {
  const c = chooseText({ texts, prefs: { mode, read, seenRel, done }, value, state, random, now });
  return c === null ? null : { id: c.text?.id ?? null, kind: c.kind, patch: c.patch };
}

function clicked(times) {
  const s = limiterState();
  for (const at of times) recordClick(s, at);
  return s;
}

test("the choice of a scene, rule by rule, with the draws each rule takes", () => {
  const visits = (times) => {
    const s = limiterState();
    for (const at of times) recordVisit(s, at);
    return s;
  };
  const calm = { mood: "calm", elapsed_ms: 5 * 3600000 };
  const table = [
    ["nothing available", { texts: [scene("s-done", "sonder", 1, ["komplett"]), scene("r-2", "ruhig", 1, ["derb"])], mode: "mild", random: draws() }, null],
    ["all read: the last scene once", { read: ALL_IDS, random: draws() }, { id: "s-done", kind: "done", patch: { limiterDone: true } }],
    ["all read, the last scene shown before: a normal one", { read: ALL_IDS, done: true, random: draws(0.9, 0.9, 0) }, { id: "r-1", kind: "normal", patch: {} }],
    ["all read but no last scene in the catalogue", { texts: [scene("r-1", "ruhig", 1)], read: ["r-1"], random: draws(0.9, 0.9, 0) }, { id: "r-1", kind: "normal", patch: {} }],
    ["chatty: an unread one", { state: clicked(Array.from({ length: 10 }, (_, i) => T0 - i * 1000).reverse()), read: ALL_IDS.filter((id) => id !== "y-1"), random: draws(0.99) }, { id: "y-1", kind: "chatty", patch: {} }],
    ["chatty ends five minutes after the last click", { state: clicked(Array.from({ length: 10 }, (_, i) => T0 - 6 * MIN - i * 1000).reverse()), random: draws(0.9, 0.9, 0) }, { id: "r-1", kind: "normal", patch: {} }],
    ["the 20th visit in the hour", { state: visits(Array.from({ length: 20 }, (_, i) => T0 - (19 - i) * 3 * MIN)), random: draws(0) }, { id: "s-20", kind: "normal", patch: {} }],
    ["the 30th visit in the hour", { state: visits(Array.from({ length: 30 }, (_, i) => T0 - (29 - i) * MIN)), random: draws(0) }, { id: "s-30", kind: "normal", patch: {} }],
    ["the 10th visit in two minutes", { state: visits(Array.from({ length: 10 }, (_, i) => T0 - (9 - i) * 10000)), random: draws(0) }, { id: "s-10", kind: "normal", patch: {} }],
    ["a visit flag without a scene: on to the next rule", { state: visits(Array.from({ length: 50 }, (_, i) => T0 - (49 - i) * 1000)), random: draws(0.9, 0.9, 0) }, { id: "r-1", kind: "normal", patch: {} }],
    ["a new release: its newest scenes", { seenRel: 2, random: draws(0.6) }, { id: "rel-3", kind: "release", patch: { limiterSeenRel: 3 } }],
    ["the morning draw below one half", { value: { mood: "red", elapsed_ms: 59 * MIN }, random: draws(0.49, 0) }, { id: "s-m", kind: "normal", patch: {} }],
    ["the morning draw lost", { value: { mood: "red", elapsed_ms: 59 * MIN }, random: draws(0.5, 0.9, 0) }, { id: "x-1", kind: "normal", patch: {} }],
    ["after the first hour: no morning draw", { value: { mood: "red", elapsed_ms: 61 * MIN }, random: draws(0.9, 0) }, { id: "x-1", kind: "normal", patch: {} }],
    ["the rare draw", { random: draws(1 / 61, 0) }, { id: "s-jp", kind: "jp", patch: {} }],
    ["the felt draw on a calm day", { value: calm, random: draws(0.9, 1 / 26, 0) }, { id: "r-f", kind: "felt", patch: {} }],
    ["the felt draw on an awake day", { value: { mood: "some", elapsed_ms: 5 * 3600000 }, random: draws(0.9, 0.03, 0) }, { id: "r-f", kind: "felt", patch: {} }],
    ["no felt draw on a yellow day", { value: { mood: "yellow", elapsed_ms: 5 * 3600000 }, random: draws(0.9, 0) }, { id: "y-1", kind: "normal", patch: {} }],
    ["without a value: calm, no morning draw", { value: null, random: draws(0.9, 0.9, 0) }, { id: "r-1", kind: "normal", patch: {} }],
    ["an unknown mood counts as calm", { value: { mood: "furious", elapsed_ms: 5 * 3600000 }, random: draws(0.9, 0.9, 0) }, { id: "r-1", kind: "normal", patch: {} }],
    ["the day's mood first", { value: { mood: "red", elapsed_ms: 5 * 3600000 }, random: draws(0.9, 0) }, { id: "x-1", kind: "normal", patch: {} }],
    ["a mood without scenes: calm, some, yellow … in order", { mode: "mild", value: { mood: "chronic", elapsed_ms: 5 * 3600000 }, random: draws(0.9, 0) }, { id: "r-1", kind: "normal", patch: {} }],
    [
      "a mood without scenes skips to the next in order",
      { texts: [scene("y-1", "gelb", 1), scene("x-1", "rot", 1)], value: { mood: "chronic", elapsed_ms: 5 * 3600000 }, random: draws(0.9, 0) },
      { id: "y-1", kind: "normal", patch: {} },
    ],
  ];
  for (const [name, args, want] of table) {
    const random = args.random;
    assert.deepEqual(choose(args), want, name);
    assert.deepEqual(random.left, [], name + ": draws left over");
  }
});

test("a random pick avoids the last five shown while others remain", () => {
  const state = limiterState();
  for (const id of ["r-1", "r-f", "x-1"]) noteShown(state, id);
  // The calm scenes r-1, r-2, r-f: only r-2 is left once the shown ones go.
  for (const draw of [0, 0.5, 0.99]) {
    assert.equal(choose({ state, random: draws(0.9, 0.9, draw) }).id, "r-2");
  }
  noteShown(state, "r-2");
  // Every calm scene shown: all three again.
  assert.equal(choose({ state, random: draws(0.9, 0.9, 0.99) }).id, "r-f");
  for (const id of ["a", "b", "c", "d"]) noteShown(state, id);
  assert.deepEqual(state.lastShown, ["d", "c", "b", "a", "r-2"]);
});

test("chatty mode: the tenth click in half an hour switches it on; five quiet minutes end it", () => {
  const table = [
    ["nine clicks", Array.from({ length: 9 }, (_, i) => T0 + i * 1000), false],
    ["ten clicks in a minute", Array.from({ length: 10 }, (_, i) => T0 + i * 1000), true],
    ["ten clicks in 27 minutes, three apart", Array.from({ length: 10 }, (_, i) => T0 + i * 3 * MIN), true],
    ["the first of ten clicks older than half an hour", [T0, ...Array.from({ length: 9 }, (_, i) => T0 + 25 * MIN + i * 1000), T0 + 31 * MIN], false],
    // On after ten, then one click after a five-minute pause: off, and the
    // clicks before the pause no longer count.
    ["a click after a pause ends it", [...Array.from({ length: 10 }, (_, i) => T0 + i * 1000), T0 + 9000 + 5 * MIN + 1], false],
    ["a click exactly five minutes later keeps it", [...Array.from({ length: 10 }, (_, i) => T0 + i * 1000), T0 + 9000 + 5 * MIN], true],
  ];
  for (const [name, times, on] of table) assert.equal(clicked(times).chatty, on, name);

  // After the pause it takes ten new clicks.
  const s = clicked([...Array.from({ length: 10 }, (_, i) => T0 + i * 1000), T0 + 20 * MIN]);
  for (let i = 1; i < 9; i++) recordClick(s, T0 + 20 * MIN + i * 1000);
  assert.equal(s.chatty, false);
  recordClick(s, T0 + 20 * MIN + 9000);
  assert.equal(s.chatty, true);
});

test("chatty mode draws unread scenes first, then ones not shown lately, then any", () => {
  const state = clicked(Array.from({ length: 10 }, (_, i) => T0 - 10000 + i * 1000));
  const two = [scene("a", "ruhig", 1), scene("b", "ruhig", 1)];
  assert.equal(choose({ texts: two, read: ["a"], state, random: draws(0) }).id, "b");
  noteShown(state, "a");
  assert.deepEqual(choose({ texts: two, read: ["a", "b"], done: true, state, random: draws(0) }), { id: "b", kind: "chatty", patch: {} });
  noteShown(state, "b");
  assert.equal(choose({ texts: two, read: ["a", "b"], done: true, state, random: draws(0) }).id, "a");
  // A choice more than five minutes after the last click ends it.
  const later = T0 + 5 * MIN + 1;
  assert.equal(choose({ texts: two, read: ["a", "b"], done: true, state, random: draws(0.9, 0.9, 0), now: later }).kind, "normal");
  assert.equal(state.chatty, false);
});

test("visits: the hour's and the two minutes' counts, equal to the mark only", () => {
  const s = limiterState();
  const flags = [];
  for (let i = 0; i < 21; i++) {
    recordVisit(s, T0 + i * 2 * MIN);
    flags.push(visitFlag(s, T0 + i * 2 * MIN));
  }
  assert.deepEqual(
    flags.map((f, i) => [i + 1, f]).filter(([, f]) => f !== null),
    [[20, "besuch20"]],
  );
  // Visits older than an hour are dropped, and so are those after a clock
  // set back.
  recordVisit(s, T0 + 3 * 3600000);
  assert.equal(s.visits.length, 1);
  recordVisit(s, T0);
  assert.deepEqual(s.visits, [T0]);
  const burst = limiterState();
  for (let i = 0; i < 11; i++) recordVisit(burst, T0 + i * 1000);
  assert.equal(visitFlag(burst, T0 + 10000), null);
  burst.visits.pop();
  assert.equal(visitFlag(burst, T0 + 9000), "besuch10");
});

test("a new release is announced once, with the number of its scenes", () => {
  const state = limiterState();
  let seenRel = 0;
  const kinds = [];
  const random = seededRandom(11);
  for (let i = 0; i < 6; i++) {
    const c = chooseText({ texts: CATALOGUE, prefs: { mode: "original", read: [], seenRel, done: false }, value: null, state, random, now: T0 });
    kinds.push(c.kind);
    if (c.kind === "release") {
      assert.ok(["rel-2", "rel-3"].includes(c.text.id));
      assert.equal(releaseSize(availableTexts(CATALOGUE, "original"), c.text), 2);
    }
    noteShown(state, c.text.id);
    seenRel = c.patch.limiterSeenRel ?? seenRel;
  }
  assert.equal(kinds[0], "release");
  assert.equal(kinds.filter((k) => k === "release").length, 1);
  assert.equal(seenRel, 3);
});

test("the mild mode never tells or answers with a coarse scene", () => {
  const random = seededRandom(42);
  const coarse = new Set(CATALOGUE.filter((s) => s.flags.includes("derb")).map((s) => s.id));
  const moods = [null, "calm", "some", "yellow", "red", "chronic"];
  for (const mode of ["mild", "original"]) {
    const state = limiterState();
    const seen = new Set();
    for (let i = 0; i < 3000; i++) {
      const mood = moods[i % moods.length];
      const value = mood === null ? null : { mood, elapsed_ms: (i % 7) * 20 * MIN };
      if (i % 97 === 0) for (let k = 0; k < 10; k++) recordClick(state, T0 + i * 1000);
      const c = chooseText({ texts: CATALOGUE, prefs: { mode, read: [], seenRel: i % 4, done: false }, value, state, random, now: T0 + i * 1000 });
      seen.add(c.text.id);
      noteShown(state, c.text.id);
    }
    const shownCoarse = [...seen].filter((id) => coarse.has(id));
    if (mode === "mild") assert.deepEqual(shownCoarse, []);
    else assert.ok(shownCoarse.length > 0, "the original mode tells coarse scenes too");
  }
  assert.deepEqual(askTexts(CATALOGUE, "mild").map((s) => s.id), ["q-1"]);
  assert.deepEqual(askTexts(CATALOGUE, "original").map((s) => s.id), ["q-1", "q-d"]);
  assert.equal(availableTexts(CATALOGUE, "mild").length, CATALOGUE.length - 4);
  assert.equal(readCount(availableTexts(CATALOGUE, "mild"), ["r-1", "r-2", "s-done", "zz"]), 1);
});

test("the face per kind and the badge beside the name", () => {
  const felt = scene("f", "ruhig", 1, ["gefuehlt"]);
  const rare = scene("j", "sonder", 1, ["jp"]);
  const red = scene("x", "rot", 1);
  const special = scene("s", "sonder", 1);
  const table = [
    ["chatty", rare, { mood: "red" }, "love"],
    ["chatty", felt, { mood: "red" }, "felt"],
    ["chatty", red, { mood: "calm" }, "red"],
    ["chatty", special, { mood: "red" }, "calm"],
    ["done", red, { mood: "red" }, "love"],
    ["jp", rare, { mood: "chronic" }, "love"],
    ["felt", felt, { mood: "calm" }, "felt"],
    ["normal", red, { mood: "chronic" }, "chronic"],
    ["release", red, null, "calm"],
  ];
  for (const [kind, text, value, mood] of table) assert.equal(faceMood(kind, text, value), mood, `${kind} ${text.id}`);

  assert.deepEqual(moodBadge("chatty", null), { key: "hl.chatty.badge", className: "badge badge-accent" });
  assert.deepEqual(moodBadge("done", null), { key: "hl.done.badge", className: "badge badge-accent" });
  assert.deepEqual(moodBadge("felt", { mood: "calm" }), { key: "hl.felt", className: "badge badge-red" });
  assert.deepEqual(moodBadge("release", null), { key: "hl.release", className: "badge badge-accent" });
  assert.deepEqual(moodBadge("normal", { mood: "yellow" }), { key: "hl.mood.yellow", className: "badge mood-b-yellow" });
  assert.deepEqual(moodBadge("jp", null), { key: "hl.mood.calm", className: "badge mood-b-calm" });
  assert.equal(dayMood({ mood: "constructor" }), "calm");
});

test("shouting: six letters or more, under 15 % of them lower case", () => {
  const table = [
    ["OK!", false],
    ["STOP!", false],
    ["HALTET!", true],
    ["GO AHEAD, ASK ME ANYTHING!!!", true],
    ["Hello WORLD", false],
    ["ÄÖÜ ÄÖÜ", true],
    ["ÄRGER über ALLES", false],
    ["AAAAAAa", true],
    ["AAAAAa", false],
    ["STRAßE", false],
    ["12345 67890 !!!", false],
    ["NEIN. NEIN. NEIN. NEIN. NEIN. Nein.", true],
    ["NEIN. NEIN. NEIN. Nein.", false],
    ["東京 TOKYO", false],
    ["東京 TOKYOS", true],
  ];
  for (const [text, shouted] of table) assert.equal(isShouted(text), shouted, text);
});

test("placeholders with a health value, without one, and unknown names", () => {
  const fmt = { int: (n) => n.toLocaleString("en-US"), duration: (ms) => `${ms}ms` };
  const line = "{wods}|{hard}|{wait}|{pressure}|{neu}|{alle}|{other}|{WODS}";
  const value = { waits: 1234, hard: 2, wait_ms: 8500, pressure_pct: 17 };
  assert.equal(fillLine(line, { value, neu: 12, alle: 3456 }, fmt), "1,234|2|8500ms|17|12|3,456|{other}|{WODS}");
  assert.equal(fillLine(line, { value: null, neu: 0, alle: 7 }, fmt), "0|…|…|…|0|7|{other}|{WODS}");
  // Missing counters count as 0.
  assert.equal(fillLine("{wods} {hard} {wait} {pressure}", { value: { waits: "x" } }, fmt), "0 0 0ms 0");
  // The filled text stays text: markup is the caller's to escape.
  assert.equal(fillLine("<b>{wods}</b>", { value: { waits: 3 } }, fmt), "<b>3</b>");
});

test("a scene as turns: one speaker joined, a stage line splits, quiet dots, closing verses", () => {
  const text = scene("d", "ruhig", 1, [], [
    ["L", "One."],
    ["L", "Two {wods}."],
    ["*", "He sighs about {wods}."],
    ["L", "THREE FOUR!"],
    ["~", "The fan rests / no byte / pushes"],
    ["N", "..."],
    ["N", " … "],
    ["Z", "Me too."],
    ["L", "km/h and a/b stay"],
    ["~", "   "],
    ["~", "Once / twice /thrice"],
    ["Q", "Who?"],
  ]);
  const fill = (s) => s.replace("{wods}", "5");
  const { parts, closing } = dialogue(text, fill);
  assert.deepEqual(parts, [
    { speaker: "L", side: "left", bubbles: [{ text: "One.", quiet: false, shout: false }, { text: "Two 5.", quiet: false, shout: false }] },
    { stage: "He sighs about 5." },
    { speaker: "L", side: "left", bubbles: [{ text: "THREE FOUR!", quiet: false, shout: true }] },
    { speaker: "N", side: "right", bubbles: [{ text: "", quiet: true, shout: false }, { text: "", quiet: true, shout: false }] },
    { speaker: "Z", side: "left", bubbles: [{ text: "Me too.", quiet: false, shout: false }] },
    { speaker: "L", side: "left", bubbles: [{ text: "km/h and a/b stay", quiet: false, shout: false }] },
    { speaker: "Q", side: "right", bubbles: [{ text: "Who?", quiet: false, shout: false }] },
  ]);
  assert.deepEqual(closing, [["The fan rests", "no byte", "pushes"], ["Once", "twice /thrice"]]);
  assert.deepEqual(closingLines("a\t/\tb"), ["a", "b"]);

  // The question box: every line its own turn, stage lines as written.
  const asked = answer(text, fill);
  assert.deepEqual(asked.parts.slice(0, 4), [
    { speaker: "L", side: "left", bubbles: [{ text: "One.", quiet: false, shout: false }] },
    { speaker: "L", side: "left", bubbles: [{ text: "Two 5.", quiet: false, shout: false }] },
    { stage: "He sighs about {wods}." },
    { speaker: "L", side: "left", bubbles: [{ text: "THREE FOUR!", quiet: false, shout: true }] },
  ]);
  assert.deepEqual(asked.parts[4], { speaker: "N", side: "right", bubbles: [{ text: "...", quiet: false, shout: false }] });
  assert.deepEqual(asked.closing, closing);
});

test("scenes from the store: other shapes are dropped or read as empty", () => {
  const raw = [
    { id: "ok", cat: "ruhig", rel: 2, flags: ["derb", 3], lines: [["L", "Hi"], ["L"], [1, "x"], "L: no", ["Z", "Yo", "extra"]] },
    { id: "", cat: "ruhig" },
    { cat: "ruhig" },
    null,
    "text",
    { id: "bare" },
    { id: "neg", rel: -1, flags: "derb", lines: "L: x" },
  ];
  assert.deepEqual(scenes(raw), [
    { id: "ok", cat: "ruhig", rel: 2, flags: ["derb"], lines: [["L", "Hi"], ["Z", "Yo"]] },
    { id: "bare", cat: "", rel: 0, flags: [], lines: [] },
    { id: "neg", cat: "", rel: 0, flags: [], lines: [] },
  ]);
  assert.deepEqual(scenes(null), []);
  assert.deepEqual(scenes({ 0: {} }), []);
});
