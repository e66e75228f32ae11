import { test } from "node:test";
import assert from "node:assert/strict";
import { fakeDocument } from "./fakedom.testutil.js";
import { escapeHtml, makeElement } from "./dom.js";

test("escapeHtml neutralises every character that can open markup or leave an attribute", () => {
  const rows = [
    ['<img src=x onerror="alert(1)">', "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"],
    ["Tom's & Jerry's", "Tom&#39;s &amp; Jerry&#39;s"],
    ["&amp; stays visible as written", "&amp;amp; stays visible as written"],
    ["plain Ärger · 日本", "plain Ärger · 日本"],
    [42, "42"],
    [null, ""],
    [undefined, ""],
  ];
  for (const [input, want] of rows) assert.equal(escapeHtml(input), want);
});

test("makeElement sets class and markup only when given", () => {
  globalThis.document = fakeDocument();
  try {
    const a = makeElement("div", "card", "<b>x</b>");
    assert.deepEqual([a.tagName, a.className, a.textContent], ["DIV", "card", "<b>x</b>"]);
    const b = makeElement("span", "", "");
    assert.deepEqual([b.className, document.markup.length], ["", 1]);
  } finally {
    delete globalThis.document;
  }
});
