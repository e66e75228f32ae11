// Recent store folders and saved server connections in the settings, and the
// names shown for a server: its display name and the label the user gave
// the connection.
//
// A saved connection is {label, server, user, dir, fingerprint, serverName}
// and is identified by `dir` together with `user`.

import { settings, updateSettings } from "./settings.js";

const RECENT_DIRS_MAX = 6;
const CONNECTIONS_MAX = 20;

const blank = (text) => typeof text !== "string" || text.trim() === "";
const list = (value) => (Array.isArray(value) ? value : []);
const sameConnection = (a, b) => a !== null && typeof a === "object" && a.dir === b.dir && a.user === b.user;

// The recent folders with `folder` first and no older copy of it, at most six.
export function withRecentDir(dirs, folder) {
  if (blank(folder)) return list(dirs);
  return [folder, ...list(dirs).filter((d) => d !== folder)].slice(0, RECENT_DIRS_MAX);
}

// The saved connections with `conn` first and no other entry for its folder
// and user, at most twenty.
export function withConnection(conns, conn) {
  return [conn, ...list(conns).filter((c) => !sameConnection(c, conn))].slice(0, CONNECTIONS_MAX);
}

export function withoutConnection(conns, conn) {
  return list(conns).filter((c) => !sameConnection(c, conn));
}

export function addRecentDir(folder) {
  if (blank(folder)) return;
  updateSettings({ recentDirs: withRecentDir(settings.recentDirs, folder) });
}

export function saveConnection(conn) {
  updateSettings({ connections: withConnection(settings.connections, conn) });
}

export function removeConnection(conn) {
  updateSettings({ connections: withoutConnection(settings.connections, conn) });
}

// The label of a connection once the server's display name is known. A
// label the user typed stays; one that was only the address or the old
// server name follows the new name.
export function connectionLabel(label, server, oldName, newName) {
  const l = typeof label === "string" ? label.trim() : "";
  const address = typeof server === "string" ? server : "";
  if (!blank(newName)) {
    const name = newName.trim();
    if (l === "" || l === address.trim() || (!blank(oldName) && l === oldName.trim())) return name;
    return l;
  }
  return l === "" ? address : l;
}

// The saved connections after the server of `folder` and `user` showed its
// display name: {conns, conn, changed} with the connection as it is now
// (null when there is none).
export function withServerName(conns, folder, user, serverName) {
  const all = list(conns);
  const i = all.findIndex((c) => sameConnection(c, { dir: folder, user }));
  const same = { conns: all, conn: i < 0 ? null : all[i], changed: false };
  if (i < 0 || blank(serverName)) return same;
  const conn = all[i];
  const label = connectionLabel(conn.label, conn.server, conn.serverName, serverName);
  if (label === conn.label && serverName === conn.serverName) return same;
  const next = { ...conn, label, serverName };
  return { conns: all.map((c, j) => (j === i ? next : c)), conn: next, changed: true };
}

// Takes the server's current display name into its saved connection;
// returns the connection, or null without one.
export function refreshConnectionName(folder, user, serverName) {
  const { conns, conn, changed } = withServerName(settings.connections, folder, user, serverName);
  if (changed) updateSettings({ connections: conns });
  return conn;
}

// What the top bar shows of a server: its name, and the connection's label
// beside it only when that says something else.
export function nameAndLabel(serverName, label) {
  const name = blank(serverName) ? null : serverName.trim();
  const own = blank(label) ? null : label.trim();
  return { name, label: own !== null && own !== name ? own : null };
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/u;

// A server display name as entered: trimmed, 1 to 60 characters, no control
// characters; null when it is not acceptable.
export function checkDisplayName(text) {
  if (typeof text !== "string") return null;
  const name = text.trim();
  const length = [...name].length;
  if (length < 1 || length > 60 || CONTROL.test(name)) return null;
  return name;
}

// The last part of a path, "/" and "\" both counting as separators.
export function baseName(path) {
  const text = String(path ?? "");
  const parts = text.split(/[\\/]/).filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : text;
}
