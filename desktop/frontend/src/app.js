// The `app` module: the menu commands and key handling, the tool windows,
// the editor pane and the application shell.
export {};
