import { test } from "node:test";
import assert from "node:assert/strict";
import { fakeDocument } from "../core/fakedom.testutil.js";
import { FACE_MOODS, drawFace } from "./face.js";

// What a face shows: steam, head colour, brows, eyes, mouth.
function features(svg) {
  const feat = svg.querySelector(".feat");
  const eyes = feat.querySelectorAll(".eye").length === 2 ? "dots" : feat.querySelector(".heart") ? "hearts" : feat.querySelector(".eyes-closed") ? "closed" : "?";
  const open = feat.querySelector(".mouth-open");
  const mouth = open ? open.tagName.toLowerCase() + (feat.querySelector(".teeth") ? "+teeth" : "") : feat.querySelector(".mouth").getAttribute("d");
  return [svg.querySelectorAll(".steam").length === 1, svg.querySelector(".head").getAttribute("fill"), feat.querySelector(".brows").getAttribute("d"), eyes, mouth];
}

test("the face per mood", () => {
  const doc = fakeDocument();
  const table = {
    calm: [false, "#9fb3c8", "M17 25h9M38 25h9", "closed", "M24 45h16"],
    some: [false, "#d9b45a", "M17 24l9 1M38 25l9-1", "dots", "M24 46q8-3 16 0"],
    yellow: [false, "#e59a3a", "M17 22l9 4M38 26l9-4", "dots", "M23 47q9-6 18 0"],
    red: [true, "#e0533f", "M16 20l11 6M37 26l11-6", "dots", "ellipse"],
    chronic: [true, "#b8312a", "M16 19l11 7M37 26l11-7", "dots", "rect+teeth"],
    felt: [true, "#e0533f", "M16 20l11 6M37 26l11-6", "dots", "ellipse"],
    love: [false, "#e58aa6", "M18 23q4-3 8 0M38 23q4-3 8 0", "hearts", "M24 44q8 7 16 0"],
  };
  assert.deepEqual(Object.keys(table), [...FACE_MOODS]);
  for (const [mood, want] of Object.entries(table)) {
    const svg = drawFace(doc, mood, 56);
    assert.equal(svg.getAttribute("class"), "face mood-" + mood);
    assert.deepEqual([svg.getAttribute("width"), svg.getAttribute("viewBox")], ["56", "0 0 64 64"]);
    assert.deepEqual(features(svg), want, mood);
  }
  const dots = drawFace(doc, "some").querySelectorAll(".eye");
  assert.deepEqual(dots.map((e) => [e.getAttribute("cx"), e.getAttribute("cy"), e.getAttribute("r")]), [["21.5", "31", "2.6"], ["42.5", "31", "2.6"]]);
  // The steam is drawn first, under the head.
  assert.equal(drawFace(doc, "chronic").children[0].getAttribute("class"), "steam");
  // Unknown moods and sizes: the calm face at 44 pixels.
  const odd = drawFace(doc, "<script>", "big");
  assert.deepEqual([odd.getAttribute("class"), odd.getAttribute("width")], ["face mood-calm", "44"]);
  assert.deepEqual(doc.markup, []);
});
