// The `markdown` module: catalogues and languages, the command wrapper,
// errors, toasts, dialogs and settings. The Markdown renderer's set-up joins
// it with the editor.
export * from "./texts/texts.js";
export * from "./core/api.js";
export * from "./core/errors.js";
export * from "./core/toast.js";
export * from "./core/dialogs.js";
export * from "./core/settings.js";
export * from "./core/dom.js";
export * from "./core/connections.js";
export * from "./editor/dblinks.js";
export * from "./editor/render.js";
// Mr. Limiter's random source and clock: a test sets its own to repeat a
// dialogue.
export { seededRandom, setLimiterChance } from "./views/limiter_chance.js";
