// The tour's words: its configuration with defaults, the names of its
// pictures, its masks and the lines of its log. The log and the pictures'
// names are German whatever the interface language: they are the
// developers' record, not the interface.

export const DEFAULT_USER = "anna";
export const SERVER_LABEL = "~/Orvalin/Server";
export const DEFAULT_STEPS = 40;

const texts = (v, fallback) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : fallback);
const text = (v, fallback) => (typeof v === "string" ? v : fallback);

// The configuration `tour_config` answered, every key the front end uses
// with its default.
export function tourSettings(c) {
  const cfg = c && typeof c === "object" ? c : {};
  return {
    langs: texts(cfg.langs, ["de"]),
    themes: texts(cfg.themes, ["light", "dark"]),
    only: texts(cfg.only, []),
    dbLabel: text(cfg.db_label, "~/Orvalin/Beispiel"),
    userLabel: text(cfg.user_label, DEFAULT_USER),
    beispiele: typeof cfg.beispiele === "string" && cfg.beispiele !== "" ? cfg.beispiele : null,
    beispieleLabel: text(cfg.beispiele_label, "~/Orvalin/Beispiele"),
    messen: Array.isArray(cfg.messen) ? cfg.messen : [],
    dbServer: cfg.db_server === true,
  };
}

export const themeWord = (theme) => (theme === "dark" ? "dunkel" : "hell");

// "de/10-arbeitsflaeche-hell.png", "de/21-ladestation-datei-vorschau-dunkel.png".
export function imageFile(lang, id, suffix, theme) {
  return `${lang}/${id}${suffix ? "-" + suffix : ""}-${themeWord(theme)}.png`;
}

export const withoutSlash = (path) => String(path).replace(/\/+$/, "");

// What a picture must not show, by what it shows instead: {plain} replaced
// wherever it occurs (folders), {words} only as whole words (the user's
// name, which may be a word of the interface too). Unknown places are left
// out.
export function shotMasks({ db = null, server = null, beispiele = null, user = null }, s) {
  const plain = {};
  if (db) plain[db] = s.dbLabel;
  if (server) plain[server] = SERVER_LABEL;
  if (beispiele) {
    const dir = withoutSlash(beispiele);
    if (dir !== "") plain[dir] = s.beispieleLabel;
  }
  const words = {};
  if (user && user !== s.userLabel) words[user] = s.userLabel;
  return { plain, words };
}

export const logLine = (date, line) => `${date.toISOString()} ${line}`;

export const startLine = (n, langs, themes) => `Start: ${n} Stationen × ${langs.join(",")} × ${themes.join(",")}`;
export const okLine = (lang, theme, id, images) => `ok ${lang} ${themeWord(theme)} ${id} (${images})`;
export const failLine = (lang, theme, id, message) => `FEHLER ${lang} ${themeWord(theme)} ${id}: ${message}`;
export const endLine = (images, errors) => `Ende: ${images} Bilder, ${errors} Fehler`;
export const doneToast = (images, errors) => `Fototour fertig: ${images} Bilder, ${errors} Fehler (siehe _tour.log)`;

export const failureText = (e) =>
  e instanceof Error ? e.message : typeof e === "string" ? e : e && typeof e.message === "string" ? e.message : JSON.stringify(e);

// ---- measurement ----

// The measurements of the configuration: {realm, u, steps}; entries without
// a whole realm and u are left out.
export function measurements(messen) {
  const whole = (n) => Number.isSafeInteger(n) && n > 0;
  return (Array.isArray(messen) ? messen : [])
    .filter((m) => m && typeof m === "object" && whole(m.realm) && whole(m.u))
    .map((m) => ({ realm: m.realm, u: m.u, steps: Number.isSafeInteger(m.schritte) && m.schritte >= 0 ? m.schritte : DEFAULT_STEPS }));
}

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

const figure = (x) => x.toFixed(1).padStart(7);

// "R2 u5 Vorschau: 40 Schritte"
export const measureHead = (realm, u, view, steps) => `R${realm} u${u} ${view === "preview" ? "Vorschau" : "Editor"}: ${steps} Schritte`;

// "  bis gezeichnet    Median    4.2ms  Mittel    5.0ms  Max   12.9ms  (n=40)"
export function summaryLine(name, values) {
  const mean = values.reduce((a, b) => a + b, 0) / values.length;
  const max = Math.max(...values);
  return `  ${name.padEnd(18)}Median${figure(median(values))}ms  Mittel${figure(mean)}ms  Max${figure(max)}ms  (n=${values.length})`;
}
