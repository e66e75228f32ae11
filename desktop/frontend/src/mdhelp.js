// The `mdhelp` module: the text editor, the Markdown editing commands,
// icons, key display and the Markdown help window.
export {};
