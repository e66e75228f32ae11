import { test } from "node:test";
import assert from "node:assert/strict";
import { nextWindowNumber, paneFragment, paneWindowLabel, sameAddr, wsFragment } from "./windows.js";
import { routeOf } from "../shell/routes.js";

test("an extra window takes the smallest number from 2 no open window uses", () => {
  const cases = [
    [[], 2],
    [["main"], 2],
    [["main", "ws-2"], 3],
    [["main", "ws-3"], 2],
    [["main", "ws-2", "ws-3", "ws-5"], 4],
    // Other windows and look-alikes take no number.
    [["ws-02x", "pane-ws-2-NL", "ws-", "search"], 2],
    [["ws-2", "ws-10", "ws-3"], 4],
  ];
  for (const [labels, n] of cases) assert.equal(nextWindowNumber(labels), n, labels.join(","));
});

test("the fragments built here are the ones the router reads back", () => {
  const addr = { realm: 3, u: 1, v: 200000004 };
  assert.equal(wsFragment(2, addr), "#ws/2/3/1/200000004");
  assert.deepEqual(routeOf(wsFragment(2, addr)), { kind: "ws", n: 2, addr });
  assert.deepEqual(routeOf(wsFragment(7, null)), { kind: "ws", n: 7, addr: null });
  // A broken position is left out rather than written.
  assert.equal(wsFragment(4, { realm: 0, u: 1, v: 1 }), "#ws/4");

  assert.equal(paneFragment("NR", addr, "ws-2"), "#pane/NR/3/1/200000004/ws-2");
  assert.deepEqual(routeOf(paneFragment("NR", addr, "ws-2")), { kind: "pane", side: "NR", addr, owner: "ws-2" });
  // Without a position the window is still routed, to no address.
  assert.deepEqual(routeOf(paneFragment("NL", null, "main")), { kind: "pane", side: "NL", addr: { realm: 0, u: 0, v: 0 }, owner: "main" });
  assert.equal(paneWindowLabel("ws-3", "NL"), "pane-ws-3-NL");
});

test("addresses compare by realm, u and v only, and never when invalid", () => {
  assert.equal(sameAddr({ realm: 1, u: 2, v: 3, lane: "NL" }, { realm: 1, u: 2, v: 3 }), true);
  assert.equal(sameAddr({ realm: 1, u: 2, v: 3 }, { realm: 1, u: 2, v: 4 }), false);
  assert.equal(sameAddr(null, null), false);
  assert.equal(sameAddr({ realm: 0, u: 0, v: 0 }, { realm: 0, u: 0, v: 0 }), false);
});
