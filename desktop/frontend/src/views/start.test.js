import { test } from "node:test";
import assert from "node:assert/strict";
import { installFakeProgram } from "../shell/fakeprogram.testutil.js";
import { firstTab, folderPlaceholder, hostNames } from "./start.js";

installFakeProgram();

test("the first tab is the client tab only with connections and no recent folder", () => {
  const conn = { label: "L", server: "s:1", user: "u", dir: "/d" };
  const table = [
    [{}, "single"],
    [{ connections: [], recentDirs: [] }, "single"],
    [{ connections: [conn] }, "client"],
    [{ connections: [conn], recentDirs: [] }, "client"],
    [{ connections: [conn], recentDirs: ["", "  "] }, "client"],
    [{ connections: [conn], recentDirs: ["/data"] }, "single"],
    [{ recentDirs: ["/data"] }, "single"],
    [{ connections: "broken", recentDirs: null }, "single"],
  ];
  for (const [s, tab] of table) assert.equal(firstTab(s), tab, JSON.stringify(s));
});

test("the folder placeholder follows the platform's home and separator", () => {
  const text = "{home}/orvalin-data";
  assert.equal(folderPlaceholder("Linux x86_64", text), "/home/…/orvalin-data");
  assert.equal(folderPlaceholder("MacIntel", text), "/Users/…/orvalin-data");
  assert.equal(folderPlaceholder("Win32", text), "C:\\Users\\…\\orvalin-data");
  assert.equal(folderPlaceholder(undefined, text), "/home/…/orvalin-data");
});

test("host names: split at commas, trimmed, blanks dropped", () => {
  assert.deepEqual(hostNames(""), []);
  assert.deepEqual(hostNames(" , ,"), []);
  assert.deepEqual(hostNames(" a.example, ,10.0.0.1 ,[::1]"), ["a.example", "10.0.0.1", "[::1]"]);
});
