import { test } from "node:test";
import assert from "node:assert/strict";

import {
  baseName, checkDisplayName, connectionLabel, nameAndLabel, withConnection, withRecentDir, withServerName,
  withoutConnection,
} from "./connections.js";

test("addRecentDir's list: newest first, no duplicates, at most six", () => {
  const dirs = ["/a", "/b", "/c", "/d"];
  assert.deepEqual(withRecentDir(dirs, "/c"), ["/c", "/a", "/b", "/d"], "the third moves to the front");
  assert.deepEqual(withRecentDir(dirs, "/a"), dirs);
  assert.deepEqual(withRecentDir(["/1", "/2", "/3", "/4", "/5", "/6"], "/7"), ["/7", "/1", "/2", "/3", "/4", "/5"],
    "a seventh folder drops the oldest");
  assert.deepEqual(withRecentDir(dirs, "/a/"), ["/a/", ...dirs], "only an equal entry counts as the same");
  for (const nothing of ["", "   ", null, undefined]) assert.deepEqual(withRecentDir(dirs, nothing), dirs);
  assert.deepEqual(withRecentDir(undefined, "/x"), ["/x"]);
  assert.deepEqual(withRecentDir("not a list", "/x"), ["/x"]);
  assert.deepEqual(dirs, ["/a", "/b", "/c", "/d"], "the old list is left alone");
});

const conn = (dir, user, label = dir) => ({ label, server: "host:7001", user, dir, fingerprint: "ab", serverName: null });

test("saveConnection's list: newest first, unique by folder and user, at most twenty", () => {
  const a = conn("/c/a", "anna");
  const b = conn("/c/b", "anna");
  const aBert = conn("/c/a", "bert");
  const list = [a, b, aBert];
  const again = conn("/c/b", "anna", "renamed");
  assert.deepEqual(withConnection(list, again), [again, a, aBert]);
  assert.deepEqual(withConnection(list, conn("/c/x", "anna")).length, 4);
  const many = Array.from({ length: 20 }, (_, i) => conn("/c/" + i, "u"));
  const fresh = conn("/c/new", "u");
  const kept = withConnection(many, fresh);
  assert.equal(kept.length, 20);
  assert.equal(kept[0], fresh);
  assert.equal(kept[19], many[18], "the oldest is dropped");
  assert.deepEqual(withConnection(null, a), [a]);
  assert.deepEqual(withConnection([null, 7, a], b), [b, null, 7, a], "odd entries do not break the save");

  assert.deepEqual(withoutConnection(list, conn("/c/a", "anna", "any label")), [b, aBert]);
  assert.deepEqual(withoutConnection(list, conn("/c/z", "anna")), list);
});

test("connectionLabel keeps a label the user typed", () => {
  const cases = [
    // label, server, old name, new name -> label
    ["host:7001", "host:7001", null, "Lab", "Lab"],
    ["", "host:7001", null, "Lab", "Lab"],
    ["   ", "host:7001", null, "Lab", "Lab"],
    ["Old Lab", "host:7001", "Old Lab", "New Lab", "New Lab"],
    ["My books", "host:7001", "Old Lab", "New Lab", "My books"],
    ["  My books ", "host:7001", null, "Lab", "My books"],
    ["My books", "host:7001", null, null, "My books"],
    ["", "host:7001", null, null, "host:7001"],
    ["", "host:7001", null, "  ", "host:7001"],
    ["", "host:7001", "", "", "host:7001"],
    // An empty old name is no name: a typed label is still kept.
    ["My books", "host:7001", "", "Lab", "My books"],
  ];
  for (const [label, server, oldName, newName, want] of cases) {
    assert.equal(connectionLabel(label, server, oldName, newName), want, JSON.stringify([label, oldName, newName]));
  }
});

test("withServerName follows the server's name in the saved connection of that folder and user", () => {
  const a = { ...conn("/c/a", "anna", "host:7001"), serverName: null };
  const typed = { ...conn("/c/b", "anna", "My books"), serverName: "Lab" };
  const list = [a, typed];

  const named = withServerName(list, "/c/a", "anna", "Lab");
  assert.equal(named.changed, true);
  assert.deepEqual(named.conn, { ...a, label: "Lab", serverName: "Lab" });
  assert.deepEqual(named.conns, [named.conn, typed], "the entry keeps its place");

  const renamed = withServerName(list, "/c/b", "anna", "Lab 2");
  assert.deepEqual(renamed.conn, { ...typed, serverName: "Lab 2" }, "the typed label stays");

  const same = withServerName(list, "/c/b", "anna", "Lab");
  assert.equal(same.changed, false);
  assert.equal(same.conn, typed);

  assert.deepEqual(withServerName(list, "/c/a", "bert", "Lab"), { conns: list, conn: null, changed: false });
  assert.deepEqual(withServerName(list, "/c/a", "anna", ""), { conns: list, conn: a, changed: false });
  assert.deepEqual(withServerName(undefined, "/c/a", "anna", "Lab"), { conns: [], conn: null, changed: false });
});

test("nameAndLabel pairs the server's name with a label that differs from it", () => {
  const cases = [
    ["Lab", "Lab", { name: "Lab", label: null }],
    ["Lab", "My books", { name: "Lab", label: "My books" }],
    ["Lab", "", { name: "Lab", label: null }],
    ["Lab", null, { name: "Lab", label: null }],
    [" Lab ", "Lab", { name: "Lab", label: null }],
    ["", "My books", { name: null, label: "My books" }],
    [null, "host:7001", { name: null, label: "host:7001" }],
    ["  ", "  ", { name: null, label: null }],
    [undefined, undefined, { name: null, label: null }],
  ];
  for (const [serverName, label, want] of cases) {
    assert.deepEqual(nameAndLabel(serverName, label), want, JSON.stringify([serverName, label]));
  }
});

test("checkDisplayName: 1 to 60 characters, no control characters", () => {
  const cjk60 = "書".repeat(60);
  const astral60 = "𝔸".repeat(60);
  const cases = [
    ["Lab", "Lab"],
    ["  Lab \n", "Lab"],
    ["a".repeat(60), "a".repeat(60)],
    ["a".repeat(61), null],
    [cjk60, cjk60],
    [astral60, astral60],
    ["𝔸".repeat(61), null],
    ["La\tb", null],
    ["La\u0000b", null],
    ["La\u007fb", null],
    ["La\u0085b", null],
    ["La\u009fb", null],
    ["Lab\u00a0Ost", "Lab\u00a0Ost"],
    ["<b>Lab</b>", "<b>Lab</b>"],
    ["", null],
    ["      ", null],
    ["\u3000", null],
    [null, null],
    [42, null],
  ];
  for (const [text, want] of cases) assert.equal(checkDisplayName(text), want, JSON.stringify(text));
});

test("baseName takes the last part at / or \\", () => {
  const cases = [
    ["/home/anna/server", "server"],
    ["/home/anna/server/", "server"],
    ["C:\\Users\\anna\\Server", "Server"],
    ["C:\\Users\\anna/mixed\\", "mixed"],
    ["server", "server"],
    ["/", "/"],
    ["\\\\", "\\\\"],
    ["", ""],
    [null, ""],
  ];
  for (const [path, want] of cases) assert.equal(baseName(path), want, JSON.stringify(path));
});
