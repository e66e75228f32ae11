// The `fototour` module: the screenshot tour, loaded only in tour mode. The
// window start looks for `installStepAgent(config)` in secondary windows and
// `runTour(config)` in the main window; the tour itself brings them.
export {};
