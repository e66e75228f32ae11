// The `mdhelp` module: icons and the logo and the key display; the text
// editor, its Markdown commands and the Markdown help window join it with
// the editor.
export { icon, logo } from "./editor/icons.js";
export { cmdKeys, keyLabel, keyText, withKeys } from "./core/keys.js";
