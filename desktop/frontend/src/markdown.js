// The `markdown` module: catalogues and languages, the command wrapper,
// errors, toasts, dialogs, settings and the Markdown renderer's set-up.
export {};
