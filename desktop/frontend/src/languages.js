// The texts of the six languages besides the built-in English. German, the
// reference and last fallback, is part of every window; the others are
// fetched when a window first needs them.
import DE from "./texts/de.js";
import ERRORS_DE from "./texts/errors-de.json";
import { installErrorTable, installUiTable, setTableLoader } from "./texts/texts.js";

installUiTable("de", DE);
installErrorTable(ERRORS_DE, "de");

const LOADERS = {
  fr: () => Promise.all([import("./texts/fr.js"), import("./texts/errors-fr.json")]),
  ja: () => Promise.all([import("./texts/ja.js"), import("./texts/errors-ja.json")]),
  es: () => Promise.all([import("./texts/es.js"), import("./texts/errors-es.json")]),
  zh: () => Promise.all([import("./texts/zh.js"), import("./texts/errors-zh.json")]),
  pt: () => Promise.all([import("./texts/pt.js"), import("./texts/errors-pt.json")]),
};

setTableLoader(async (code) => {
  const load = Object.hasOwn(LOADERS, code) ? LOADERS[code] : null;
  if (load === null) return null;
  const [ui, errors] = await load();
  return { ui: ui.default, errors: errors.default };
});
