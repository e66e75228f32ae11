// What the server view shows, as a list of cards, from the session and, where
// the view asks for it, the hosted server's status.
//
// Cards: {card: "name", name, editable, missing}, {card: "client", target},
// {card: "notHere"}, {card: "error", error}, {card: "running", addr, reach,
// dir, journal}, {card: "remote", on}, {card: "tls", ca, fp},
// {card: "users", users: [{name, role}]}. `reach` is {local: true}, {lan}
// or null.

const blank = (s) => typeof s !== "string" || s.trim() === "";
const text = (s) => (typeof s === "string" ? s : "");

// A client or offline session is described by the session alone; the other
// modes ask the program for its hosted server's status.
export function needsStatus(session) {
  return !(session && (session.mode === "client" || session.mode === "offline"));
}

// The name card, or null when there is nothing to show: an editable card
// always, a read-only one only with a name.
export function nameCard(name, editable) {
  const shown = text(name);
  if (editable) return { card: "name", name: shown, editable: true, missing: blank(shown) };
  return blank(shown) ? null : { card: "name", name: shown, editable: false, missing: false };
}

// A client or offline session's cards. `shownName` is the name the shell
// shows for the session's server; client mode shows the session's own, and
// only a connected administrator may change it.
export function sessionCards(session, shownName) {
  const client = session.mode === "client";
  const name = client ? session.server_name : shownName;
  return [nameCard(name, client && session.admin === true), { card: "client", target: text(session.target) }].filter(
    (c) => c !== null,
  );
}

// The cards of a server_status reply, or of its failure ({error}).
export function statusCards(reply) {
  if (reply && Object.hasOwn(reply, "error")) return [{ card: "error", error: reply.error }];
  const status = reply && typeof reply === "object" ? reply : {};
  if (status.running !== true) return [{ card: "notHere" }];
  let reach = null;
  if (status.local_only === true) reach = { local: true };
  else if (!blank(status.lan)) reach = { lan: status.lan };
  const users = (Array.isArray(status.users) ? status.users : [])
    .filter((u) => u !== null && typeof u === "object")
    .map((u) => ({ name: text(u.name), role: text(u.role) }));
  return [
    nameCard(status.server_name, true),
    {
      card: "running",
      addr: text(status.addr),
      reach,
      dir: text(status.dir),
      journal: Number.isSafeInteger(status.journal_head) ? status.journal_head : 0,
    },
    { card: "remote", on: status.remote_admin === true },
    { card: "tls", ca: text(status.ca_file), fp: text(status.fingerprint) },
    { card: "users", users },
  ];
}
