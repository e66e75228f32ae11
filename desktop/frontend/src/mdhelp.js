// The `mdhelp` module: icons and the logo and the key display; the text
// editor, its Markdown commands and the Markdown help window join it with
// the editor.
export { icon, logo } from "./editor/icons.js";
export { cmdKeys, keyLabel, keyText, withKeys } from "./core/keys.js";
export * from "./editor/editor.js";
export * from "./editor/commands.js";
export * from "./editor/blocks.js";
export * from "./editor/tables.js";
export * from "./editor/paste.js";
export * from "./editor/toolbar.js";
export * from "./editor/help.js";
