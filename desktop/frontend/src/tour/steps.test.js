import { test } from "node:test";
import assert from "node:assert/strict";
import { FakeEvent, fakeDocument } from "../core/fakedom.testutil.js";
import { elementByText, maskPage, maskText, runStep, shownKeys, stepKind, visible } from "./steps.js";

// A page and an env whose time only counts: sleeps are recorded, frames
// counted, and `onSleep` may change the page between tries.
function setup() {
  const doc = fakeDocument();
  doc.defaultView.Event = FakeEvent;
  const env = {
    doc,
    slept: [],
    frameCount: 0,
    onSleep: null,
    async sleep(ms) {
      env.slept.push(ms);
      if (env.onSleep) env.onSleep(env.slept.length);
    },
    async frames() {
      env.frameCount++;
    },
    translate: (key) => ({ "ls.test": "Testen", "diff.noSelf": "Ohne meine" })[key] ?? key,
    keys: new Set(["ls.test", "nav.workspace", "search.placeholder"]),
  };
  const add = (parent, tag, cls = "", text) => {
    const e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    parent.appendChild(e);
    return e;
  };
  return { doc, env, add };
}

test("a step is exactly one known kind; qualifiers do not count", () => {
  assert.equal(stepKind({ click: ".a", nth: 2 }), "click");
  assert.equal(stepKind({ fill: ".a", value: "x" }), "fill");
  assert.equal(stepKind({ mask: {}, words: {} }), "mask");
  for (const bad of [null, [], {}, { nth: 1 }, { click: ".a", fill: ".b" }, "click"]) {
    assert.throws(() => stepKind(bad), /kein Schritt/, JSON.stringify(bad));
  }
});

test("click takes the nth visible element and settles 250 ms and two frames", async () => {
  const { doc, env, add } = setup();
  const hidden = add(doc.body, "div");
  hidden.hidden = true;
  add(hidden, "button", "go");
  const first = add(doc.body, "button", "go");
  const second = add(doc.body, "button", "go");
  await runStep({ click: ".go", nth: 1 }, env);
  assert.deepEqual([first.clicks, second.clicks], [0, 1]);
  await runStep({ click: ".go" }, env);
  assert.equal(first.clicks, 1);
  // frames() waits for two animation frames.
  assert.deepEqual(env.slept, [250, 250]);
  assert.equal(env.frameCount, 2);
});

test("looking for an element tries 50 times, 100 ms apart, and then fails naming the selector", async () => {
  const { doc, env, add } = setup();
  await assert.rejects(runStep({ click: ".missing" }, env), { message: "nicht gefunden: .missing" });
  assert.equal(env.slept.length, 49);
  assert.ok(env.slept.every((ms) => ms === 100));
  // One that appears while looking is found.
  const late = setup();
  let b = null;
  late.env.onSleep = (n) => {
    if (n === 3) b = late.add(late.doc.body, "button", "late");
  };
  await runStep({ click: ".late" }, late.env);
  assert.equal(b.clicks, 1);
  void doc;
  void add;
});

test("clickText prefers the exact trimmed text, else a containing one, translating t: keys", async () => {
  const { doc, env, add } = setup();
  const bar = add(doc.body, "div", "bar");
  const longer = add(bar, "button", "", "Testen und laden");
  const exact = add(bar, "button", "", "  Testen ");
  add(bar, "span", "", "Testen");
  await runStep({ clickText: "t:ls.test" }, env);
  assert.deepEqual([exact.clicks, longer.clicks], [1, 0]);
  await runStep({ clickText: "und laden", within: ".bar" }, env);
  assert.equal(longer.clicks, 1);
  const tab = add(doc.body, "div", "", "Tage");
  tab.setAttribute("role", "tab");
  assert.equal(elementByText(doc.body, "Tage"), tab);
  await assert.rejects(runStep({ clickText: "Nirgends" }, env), { message: "Text nicht gefunden: Nirgends" });
});

test("check clicks only when the state differs", async () => {
  const { doc, env, add } = setup();
  const box = add(doc.body, "input", "c");
  box.checked = false;
  box.addEventListener("click", () => (box.checked = !box.checked));
  await runStep({ check: ".c", value: false }, env);
  assert.equal(box.clicks, 0);
  await runStep({ check: ".c", value: true }, env);
  assert.deepEqual([box.clicks, box.checked], [1, true]);
  await runStep({ check: ".c", value: true }, env);
  assert.equal(box.clicks, 1);
});

test("fill and select set the value and send their events", async () => {
  const { doc, env, add } = setup();
  const seen = [];
  const field = add(doc.body, "input", "q");
  const other = add(doc.body, "input", "q");
  for (const type of ["input", "change"]) other.addEventListener(type, (e) => seen.push(type + ":" + e.bubbles));
  await runStep({ fill: ".q", nth: 1, value: "t:diff.noSelf" }, env);
  assert.equal(other.value, "Ohne meine");
  assert.equal(field.value, "");
  assert.equal(doc.activeElement, other);
  const sel = add(doc.body, "select", "s");
  sel.addEventListener("change", () => seen.push("select:" + sel.value));
  await runStep({ select: ".s", value: 24 }, env);
  assert.deepEqual(seen, ["input:true", "change:true", "select:24"]);
});

test("clickAll clicks until none is visible, at most 50 times, and never fails", async () => {
  const { doc, env, add } = setup();
  for (let i = 0; i < 3; i++) {
    const del = add(doc.body, "button", "del");
    del.addEventListener("click", () => del.remove());
  }
  await runStep({ clickAll: ".del" }, env);
  assert.equal(doc.querySelectorAll(".del").length, 0);
  assert.deepEqual(env.slept, [80, 80, 80]);
  assert.equal(env.frameCount, 1);
  const stuck = setup();
  const b = stuck.add(stuck.doc.body, "button", "stays");
  await runStep({ clickAll: ".stays" }, stuck.env);
  assert.equal(b.clicks, 50);
  await runStep({ clickAll: ".none" }, stuck.env);
});

test("scroll moves the element and its scrollable descendants; scrollTo brings it to the top", async () => {
  const { doc, env, add } = setup();
  const outer = add(doc.body, "main", "content");
  const inner = add(outer, "div", "list");
  const flat = add(outer, "div", "flat");
  Object.assign(outer, { scrollHeight: 900, clientHeight: 500, scrollTop: 10 });
  Object.assign(inner, { scrollHeight: 2000, clientHeight: 300, scrollTop: 0 });
  Object.assign(flat, { scrollHeight: 100, clientHeight: 100, scrollTop: 0 });
  await runStep({ scroll: ".content", to: "end" }, env);
  assert.deepEqual([outer.scrollTop, inner.scrollTop, flat.scrollTop], [900, 2000, 0]);
  await runStep({ scroll: ".content" }, env);
  assert.deepEqual([outer.scrollTop, inner.scrollTop], [0, 0]);
  await runStep({ scroll: ".content", to: 120 }, env);
  assert.equal(inner.scrollTop, 120);
  await runStep({ scrollTo: ".list" }, env);
  assert.equal(inner.scrolled, 1);
});

test("wait sleeps without settling", async () => {
  const { env } = setup();
  await runStep({ wait: 800 }, env);
  assert.deepEqual(env.slept, [800]);
  assert.equal(env.frameCount, 0);
});

test("masks replace paths anywhere and names only as whole words", () => {
  const plain = { "/tmp/orvalin-fototour-x/db3": "~/Orvalin/Beispiel" };
  const words = { lokal: "anna" };
  assert.equal(maskText("Ordner /tmp/orvalin-fototour-x/db3/realms", plain, words), "Ordner ~/Orvalin/Beispiel/realms");
  assert.equal(maskText("lokal · Journal 4", plain, words), "anna · Journal 4");
  assert.equal(maskText("Nur lokale Kopie, lokal.", plain, words), "Nur lokale Kopie, anna.");
  assert.equal(maskText("Übergabe an ki-assistent", {}, { "ki-assistent": "x" }), "Übergabe an x");
  assert.equal(maskText("ändern", {}, { "ä": "a" }), "ändern");
  // The longer key goes first: a server folder inside the tour folder.
  assert.equal(maskText("/t/server/db", { "/t": "A", "/t/server": "~/Orvalin/Server" }), "~/Orvalin/Server/db");
  assert.equal(maskText("nichts", { "": "x" }), "nichts");
});

test("the mask step reaches text nodes, field values, titles and placeholders, not scripts", async () => {
  const { doc, env, add } = setup();
  const pill = add(doc.body, "span", "target", "/data/db7");
  pill.setAttribute("title", "/data/db7");
  const input = add(doc.body, "input", "dir");
  input.value = "/data/db7";
  input.setAttribute("placeholder", "z. B. /data/db7");
  const area = add(doc.body, "textarea");
  area.value = "user lokal";
  const script = add(doc.body, "script", "", "/data/db7");
  await runStep({ mask: { "/data/db7": "~/Orvalin/Beispiel" }, words: { lokal: "anna" } }, env);
  assert.equal(pill.textContent, "~/Orvalin/Beispiel");
  assert.equal(pill.getAttribute("title"), "~/Orvalin/Beispiel");
  assert.equal(input.value, "~/Orvalin/Beispiel");
  assert.equal(input.getAttribute("placeholder"), "z. B. ~/Orvalin/Beispiel");
  assert.equal(area.value, "user anna");
  assert.equal(script.textContent, "/data/db7");
  assert.equal(maskPage(doc, { "/data/db7": "x" }), 0);
  assert.equal(env.slept.length, 0);
});

test("the missing-text check finds visible keys in texts, titles and placeholders only", async () => {
  const { doc, env, add } = setup();
  add(doc.body, "p", "", "Arbeitsfläche");
  const quiet = add(doc.body, "div");
  quiet.hidden = true;
  add(quiet, "span", "", "ls.test");
  const hiddenTitle = add(quiet, "button");
  hiddenTitle.setAttribute("title", "nav.workspace");
  // Text that only holds a key among other words is the user's own.
  add(doc.body, "p", "", "see ls.test here");
  await runStep({ keys: true }, env);
  assert.deepEqual(env.slept, []);

  add(doc.body, "span", "", " nav.workspace ");
  const field = add(doc.body, "input");
  field.setAttribute("placeholder", "search.placeholder");
  const b = add(doc.body, "button");
  b.setAttribute("title", "nav.workspace");
  const opt = add(add(doc.body, "select"), "option", "", "ls.test");
  assert.ok(visible(opt));
  assert.deepEqual(shownKeys(doc, env.keys), ["nav.workspace", "ls.test", "search.placeholder"]);
  await assert.rejects(runStep({ keys: true }, env), { message: "Text fehlt: nav.workspace, ls.test, search.placeholder" });
});
