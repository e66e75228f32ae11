// The `fototour` module: the screenshot tour, loaded only in tour mode.
export {};
