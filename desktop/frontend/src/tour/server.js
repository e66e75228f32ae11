// The tour server: realms 1 and 2 of the open example copy, exported as
// packages and loaded into a new hosted server on the loopback address,
// with an administrator, a human user and an AI user.

import { DEFAULT_USER } from "./lines.js";

export const TOUR_LISTEN = "127.0.0.1:49595";
export const HUMAN_USER = "ben";
const REALMS = [1, 2];
const SETTLE_MS = 800;

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A password drawn for this run: four groups of four letters and digits
// joined by hyphens (19 characters). `random(n)` fills n bytes; draws that
// would favour some characters are thrown away.
export function tourPassword(random = (n) => globalThis.crypto.getRandomValues(new Uint8Array(n))) {
  const limit = 256 - (256 % ALPHABET.length);
  const chars = [];
  while (chars.length < 16) {
    for (const b of random(32)) {
      if (b < limit && chars.length < 16) chars.push(ALPHABET[b % ALPHABET.length]);
    }
  }
  return [0, 4, 8, 12].map((i) => chars.slice(i, i + 4).join("")).join("-");
}

export const aiUser = (lang) => (lang === "en" ? "ai-assistant" : "ki-assistent");
export const serverName = (lang) => (lang === "en" ? "Example server" : "Beispielserver");

// Builds the server from the session's database and makes it the session.
// `p`: {api, commands, closeSession, setSession, sleep, password()}.
// Answers {dir: the server's scratch folder, realms: {1: n, 2: m}}, the new
// numbers of realms 1 and 2.
export async function buildTourServer(p, lang) {
  const packages = await p.commands.tourTempDir("pakete");
  const file = (realm) => `${packages}/R${realm}.ovlp`;
  for (const realm of REALMS) await p.api.packageExport(realm, 0, file(realm));
  await p.closeSession();

  const dir = await p.commands.tourTempDir("server");
  const password = p.password();
  await p.api.serverInit(`${dir}/db`, DEFAULT_USER, password, [], serverName(lang));
  const info = await p.api.serverStart(`${dir}/db`, TOUR_LISTEN);

  const realms = {};
  const ai = aiUser(lang);
  try {
    for (const realm of REALMS) {
      const tested = await p.api.packageTest(file(realm), 0, 0);
      const applied = await p.api.packageApply(file(realm), tested.sha256, 0, 0, "");
      realms[realm] = applied.realm;
    }
    await p.api.userAdd(HUMAN_USER, password, "user", "human");
    await p.api.userAdd(ai, password, "user", "ai");
    await p.api.grantSet(ai, realms[1], true, false);
    await p.api.grantSet(ai, realms[2], true, true);
  } catch (e) {
    // Not yet the session: nothing else would stop it, and the next
    // station's server needs the address.
    await Promise.resolve(p.api.serverStop()).catch(() => {});
    throw e;
  }
  // The views are built once the server holds its realms and users.
  await p.setSession(info);
  await p.sleep(SETTLE_MS);
  return { dir, realms };
}
