import { test } from "node:test";
import assert from "node:assert/strict";
import { nameCard, needsStatus, sessionCards, statusCards } from "./server_rules.js";

const session = (mode, more = {}) => ({ mode, user: "ann", admin: false, target: "10.0.0.5:49494", server_name: null, ...more });

// The cards as short words: "name:edit", "name:edit:missing", "name:read",
// "client", "notHere", "error", "running:local|lan|none", "remote:on|off",
// "tls", "users:N".
function shape(cards) {
  return cards.map((c) => {
    switch (c.card) {
      case "name":
        return "name:" + (c.editable ? "edit" : "read") + (c.missing ? ":missing" : "") + (c.name ? "=" + c.name : "");
      case "running":
        return "running:" + (c.reach === null ? "none" : c.reach.local ? "local" : "lan");
      case "remote":
        return "remote:" + (c.on ? "on" : "off");
      case "users":
        return "users:" + c.users.length;
      default:
        return c.card;
    }
  });
}

test("the body of a client or offline session: the name card by mode and admin flag, then the connection", () => {
  const table = [
    [session("client", { admin: true, server_name: "North" }), null, ["name:edit=North", "client"]],
    [session("client", { admin: true }), null, ["name:edit:missing", "client"]],
    [session("client", { server_name: "North" }), null, ["name:read=North", "client"]],
    [session("client"), null, ["client"]],
    // Client mode shows the session's name, not the saved connection's.
    [session("client"), "Saved", ["client"]],
    // Offline shows what the shell shows, and never lets it change.
    [session("offline", { admin: true, server_name: "North" }), "North", ["name:read=North", "client"]],
    [session("offline", { admin: true }), "Saved", ["name:read=Saved", "client"]],
    [session("offline", { admin: true }), null, ["client"]],
    [session("offline"), "  ", ["client"]],
  ];
  for (const [s, shown, cards] of table) {
    assert.equal(needsStatus(s), false);
    assert.deepEqual(shape(sessionCards(s, shown)), cards, JSON.stringify([s, shown]));
  }
  assert.deepEqual(sessionCards(session("client"), null), [{ card: "client", target: "10.0.0.5:49494" }]);
});

const running = (more = {}) => ({
  running: true,
  addr: "127.0.0.1:49494",
  local_only: true,
  lan: null,
  dir: "/srv/data",
  journal_head: 1234,
  remote_admin: false,
  ca_file: "/srv/data/ca.pem",
  fingerprint: "AB:CD",
  server_name: "North",
  users: [
    { id: 1, name: "admin", role: "admin", kind: "person" },
    { id: 2, name: "ann", role: "user", kind: "person" },
  ],
  ...more,
});

test("the body in the other modes: no server here, a failure, or the running server's cards", () => {
  const stopped = { running: false, dir: null, addr: null, users: [], local_only: false, lan: null, remote_admin: false };
  const table = [
    ["single", stopped, ["notHere"]],
    ["mirror", stopped, ["notHere"]],
    ["single", null, ["notHere"]],
    ["server", { error: { code: "NOT_AVAILABLE", message: "no session" } }, ["error"]],
    ["server", running(), ["name:edit=North", "running:local", "remote:off", "tls", "users:2"]],
    ["server", running({ local_only: false, lan: "192.168.1.7:49494", remote_admin: true }), ["name:edit=North", "running:lan", "remote:on", "tls", "users:2"]],
    // Listening on every address without a known network address: neither row.
    ["server", running({ local_only: false, lan: null }), ["name:edit=North", "running:none", "remote:off", "tls", "users:2"]],
    ["server", running({ server_name: null, users: [] }), ["name:edit:missing", "running:local", "remote:off", "tls", "users:0"]],
  ];
  for (const [mode, reply, cards] of table) {
    assert.equal(needsStatus(session(mode)), true);
    assert.deepEqual(shape(statusCards(reply)), cards, `${mode} ${JSON.stringify(reply)}`);
  }
  assert.equal(needsStatus(null), true);
});

test("the running server's values as the cards carry them", () => {
  const [, run, , tls, users] = statusCards(running({ local_only: false, lan: "192.168.1.7:49494" }));
  assert.deepEqual(run, { card: "running", addr: "127.0.0.1:49494", reach: { lan: "192.168.1.7:49494" }, dir: "/srv/data", journal: 1234 });
  assert.deepEqual(tls, { card: "tls", ca: "/srv/data/ca.pem", fp: "AB:CD" });
  assert.deepEqual(users.users, [
    { name: "admin", role: "admin" },
    { name: "ann", role: "user" },
  ]);
  // The loopback warning wins over an address that came along anyway.
  assert.deepEqual(statusCards(running({ lan: "192.168.1.7:49494" }))[1].reach, { local: true });
});

test("a name card: editable always, read-only only with a name", () => {
  assert.deepEqual(nameCard("", true), { card: "name", name: "", editable: true, missing: true });
  assert.deepEqual(nameCard(null, true), { card: "name", name: "", editable: true, missing: true });
  assert.deepEqual(nameCard("<b>N</b>", false), { card: "name", name: "<b>N</b>", editable: false, missing: false });
  assert.equal(nameCard("", false), null);
});
