import { test } from "node:test";
import assert from "node:assert/strict";
import { installFakeProgram } from "../shell/fakeprogram.testutil.js";
import { nextU, numberOf, pickRealm, placeTag, realmActions, ubahnRealms, ubahnsReadOnly, viewMode } from "./realms.js";

installFakeProgram();

const server = (realm, more = {}) => ({ realm, name: "S" + realm, place: "server", state: null, subscribed: true, shadowed: false, system: false, ...more });
const local = (realm, state, more = {}) => ({ realm, name: "L" + realm, place: "local", state, subscribed: true, shadowed: false, system: false, ...more });

test("the location tag: server plain, local by state, unknown states as pending", () => {
  const table = [
    [server(1), "Server", ""],
    [local(2, "pending"), "Local – not yet sent", "place-local"],
    [local(3, null), "Local – not yet sent", "place-local"],
    [local(4, "proposal"), "Server proposal", "place-proposal"],
    [local(5, "local_only"), "Local only", "place-local"],
    [local(6, "transfer"), "Local – not yet sent", "place-local"],
    [local(7, "toString"), "Local – not yet sent", "place-local"],
  ];
  for (const [row, text, className] of table) assert.deepEqual(placeTag(row), { text, className }, JSON.stringify(row));
});

test("a realm row's actions by mode, place, subscription and shadowing", () => {
  const table = [
    ["single", server(1), ["open-realm", "rename", "realm-clear"]],
    ["server", server(1), ["open-realm", "rename", "realm-clear"]],
    ["mirror", server(1), ["open-realm"]],
    ["client", server(1), ["open-realm", "rename", "realm-clear"]],
    ["client", server(1, { subscribed: false }), ["abo-open", "rename", "realm-clear"]],
    ["offline", server(1, { subscribed: false }), ["abo-open", "rename", "realm-clear"]],
    ["offline", local(2, "pending"), ["open-realm", "rename"]],
    ["client", local(2, "proposal"), ["open-realm", "rename"]],
    ["client", server(4, { shadowed: true }), []],
    // Without drafts every realm counts as subscribed.
    ["single", server(1, { subscribed: false }), ["open-realm", "rename", "realm-clear"]],
  ];
  for (const [mode, row, actions] of table) assert.deepEqual(realmActions(row, mode), actions, `${mode} ${JSON.stringify(row)}`);
});

test("the u-Bahns view's realms: no system or shadowed ones; with drafts only local or subscribed ones", () => {
  const rows = [server(1), server(2, { subscribed: false }), local(3, "pending"), server(4, { shadowed: true }), server(44451, { system: true })];
  const numbers = (mode) => ubahnRealms(rows, mode).map((r) => r.realm);
  assert.deepEqual(numbers("single"), [1, 2, 3]);
  assert.deepEqual(numbers("mirror"), [1, 2, 3]);
  assert.deepEqual(numbers("client"), [1, 3]);
  assert.deepEqual(numbers("offline"), [1, 3]);
  assert.deepEqual(ubahnRealms(null, "single"), []);
});

test("the realm shown: the last address's unless chosen in this visit, else the current, else the first", () => {
  const listed = [server(2), server(5), server(9)];
  const table = [
    // current, chosen, last, result
    [0, false, { realm: 5, u: 1, v: 1 }, 5],
    [9, false, { realm: 5, u: 1, v: 1 }, 5],
    [9, true, { realm: 5, u: 1, v: 1 }, 9],
    [0, false, { realm: 7, u: 1, v: 1 }, 2],
    [9, false, { realm: 7, u: 1, v: 1 }, 9],
    [0, false, null, 2],
    [3, true, null, 2],
  ];
  for (const [current, chosen, last, result] of table) {
    assert.equal(pickRealm(current, chosen, last, listed), result, JSON.stringify([current, chosen, last]));
  }
  assert.equal(pickRealm(4, false, { realm: 4 }, []), 0);
});

test("read-only u-Bahns: always in a mirror, offline for every realm not made offline", () => {
  assert.equal(ubahnsReadOnly("mirror", local(1, "pending")), true);
  assert.equal(ubahnsReadOnly("offline", server(1)), true);
  assert.equal(ubahnsReadOnly("offline", null), true);
  assert.equal(ubahnsReadOnly("offline", local(1, "pending")), false);
  for (const mode of ["single", "server", "client"]) assert.equal(ubahnsReadOnly(mode, server(1)), false, mode);
});

test("the next u is the highest plus one; an opened backup counts as a mirror", () => {
  assert.equal(nextU([]), 1);
  assert.equal(nextU([{ u: 1 }, { u: 4 }, { u: 2 }]), 5);
  assert.equal(viewMode(null), null);
  assert.equal(viewMode({ mode: "single", archive: null }), "single");
  assert.equal(viewMode({ mode: "single", archive: "3/2/2026" }), "mirror");
});

test("a number field: empty is 0, text the browser could not read is NaN", () => {
  const field = (value, badInput = false) => ({ value, validity: { badInput } });
  assert.equal(numberOf(field("")), 0);
  assert.equal(numberOf(field("  ")), 0);
  assert.equal(numberOf(field("12")), 12);
  assert.equal(numberOf(field("-3")), -3);
  assert.ok(Number.isNaN(numberOf(field("", true))));
  assert.equal(Number.isSafeInteger(numberOf(field("1.5"))), false);
});
