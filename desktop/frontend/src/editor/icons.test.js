import assert from "node:assert/strict";
import { test } from "node:test";
import { fakeDocument } from "../core/fakedom.testutil.js";
import { icon, logo } from "./icons.js";

const NAMES = `workspace sidebar cols rows realms journal users settings server sun moon edit eye write writeOff
  maximize minimize detach attach send trash left right list plus copy logout folder check bell cloud user load help
  down up outline backup snap close test health refresh search export print clip pin key lock docNew docChanged
  docDeleted realmNew realmChanged realmDeleted ubahnNew ubahnChanged ubahnDeleted diff format bold italic strike
  codeInline quote rule listOl listTask link dblink image codeBlock table sigma sigmaBlock diagram rowAbove rowBelow
  rowDel colLeft colRight colDel alignLeft alignCenter alignRight tableFormat`.split(/\s+/);

// The end points a path's commands reach (control points and arc bulges
// left out): enough to see a drawing that strays off its box.
function endPoints(d) {
  const tokens = d.match(/[a-zA-Z]|-?(?:\d+\.?\d*|\.\d+)/g);
  const arity = { M: 2, L: 2, H: 1, V: 1, C: 6, S: 4, Q: 4, T: 2, A: 7, Z: 0 };
  const points = [];
  let x = 0;
  let y = 0;
  let start = [0, 0];
  let i = 0;
  let cmd = null;
  while (i < tokens.length) {
    if (/[a-zA-Z]/.test(tokens[i])) cmd = tokens[i++];
    const up = cmd.toUpperCase();
    assert.ok(Object.hasOwn(arity, up), "unknown command " + cmd);
    const rel = cmd !== up;
    const args = tokens.slice(i, i + arity[up]).map(Number);
    i += arity[up];
    if (up === "Z") {
      [x, y] = start;
      continue;
    }
    if (up === "H") x = rel ? x + args[0] : args[0];
    else if (up === "V") y = rel ? y + args[0] : args[0];
    else {
      const [ex, ey] = args.slice(-2);
      x = rel ? x + ex : ex;
      y = rel ? y + ey : ey;
    }
    if (up === "M") {
      start = [x, y];
      cmd = rel ? "l" : "L"; // further pairs after a move are lines
    }
    points.push([x, y]);
  }
  return points;
}

test("every icon of the set draws one stroked path inside its 24 × 24 box, each its own", () => {
  const doc = fakeDocument();
  assert.equal(NAMES.length, 87);
  const seen = new Map();
  for (const name of NAMES) {
    const svg = icon(name, 18, doc);
    assert.equal(svg.childNodes.length, 1, name);
    const path = svg.childNodes[0];
    const d = path.getAttribute("d");
    assert.ok(!seen.has(d), `${name} draws the same as ${seen.get(d)}`);
    seen.set(d, name);
    for (const [x, y] of endPoints(d)) {
      assert.ok(x >= 0 && x <= 24 && y >= 0 && y <= 24, `${name} reaches ${x},${y}`);
    }
    assert.equal(path.getAttribute("fill"), "none");
    assert.equal(path.getAttribute("stroke"), "currentColor");
    assert.equal(path.getAttribute("stroke-width"), "1.8");
    assert.equal(path.getAttribute("stroke-linecap"), "round");
    assert.equal(path.getAttribute("stroke-linejoin"), "round");
  }
});

test("the svg element: class, size (18 by default), view box, hidden from assistive technology; unknown names draw nothing", () => {
  const doc = fakeDocument();
  for (const [svg, size] of [[icon("bold", undefined, doc), "18"], [icon("bold", 12, doc), "12"]]) {
    assert.equal(svg.getAttribute("class"), "icon");
    assert.equal(svg.getAttribute("width"), size);
    assert.equal(svg.getAttribute("height"), size);
    assert.equal(svg.getAttribute("viewBox"), "0 0 24 24");
    assert.equal(svg.getAttribute("aria-hidden"), "true");
  }
  for (const name of ["nothing", "toString", "__proto__", ""]) {
    const svg = icon(name, 18, doc);
    assert.equal(svg.childNodes.length, 0, name);
    assert.equal(svg.getAttribute("class"), "icon");
  }
});

test("the logo: a 28 × 28 rounded square in the accent colour with a white wave", () => {
  const svg = logo(fakeDocument());
  assert.equal(svg.getAttribute("width"), "28");
  assert.equal(svg.getAttribute("height"), "28");
  const [box, wave] = svg.childNodes;
  assert.equal(box.tagName.toLowerCase(), "rect");
  assert.ok(Number(box.getAttribute("rx")) > 0);
  assert.match(box.getAttribute("style"), /var\(--accent\)/);
  assert.equal(wave.getAttribute("stroke"), "#fff");
  assert.equal(wave.getAttribute("fill"), "none");
});
