// The `mdhelp` module: icons and the logo and the key display; the text
// editor, its Markdown commands and the Markdown help window join it with
// the editor, and the editor pane with its conflict dialog and search marks.
export { icon, logo } from "./editor/icons.js";
export { cmdKeys, keyLabel, keyText, withKeys } from "./core/keys.js";
export * from "./editor/editor.js";
export * from "./editor/commands.js";
export * from "./editor/blocks.js";
export * from "./editor/tables.js";
export * from "./editor/paste.js";
export * from "./editor/toolbar.js";
export * from "./editor/help.js";
export * from "./editor/searchmarks.js";
export * from "./editor/conflict.js";
export * from "./editor/pane.js";
export { copyAddress, deleteAnchorAt, goToAddress, setTimingHook, showMainView } from "./editor/workspace.js";
