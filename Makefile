# The two commands of the README: `make test` and `make run`.
# Everything else here (bench, fuzz, tsan) is documented there too.

SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
GEN := -G Ninja

.PHONY: test run deps build-release bench fuzz fuzz-run tsan clean gui-references tour

deps:
	@scripts/install-deps

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer; runs every
# test. The libraries build with -O1, since the tests spend their time there;
# test objects with -O0, since their compile time was most of the build; the
# folders that allow it in unity batches. Each stage's time is added to
# build/stage-times.txt.
TEST_CONFIG := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DORV_SANITIZE=ON \
  -DORV_UNITY_TESTS=ON -DORV_UNITY_LIBS=ON -DORV_TEST_CXX_FLAGS=-O0
# The tests wait on fsync much of the time: more of them than cores keep the
# cores busy.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
test: deps
	@scripts/timed configure cmake -S . -B build/test $(GEN) $(TEST_CONFIG)
	@scripts/timed "test build" cmake --build build/test -j $(JOBS)
	@scripts/timed tests ctest --test-dir build/test --output-on-failure -j $(CTEST_JOBS)

# Renews the GUI tests' reference pictures (desktop/shell/test/references)
# from the test build, under the same display, fonts and window size as the
# test that compares them.
gui-references: deps
	@test -f build/test/build.ninja || cmake -S . -B build/test $(GEN) $(TEST_CONFIG)
	cmake --build build/test -j $(JOBS) --target orvalin
	ORV_UPDATE_REFERENCES=1 ctest --test-dir build/test -R '^orvalin_gui_(references|app|mainroad|importroad|toolwindows|adminroad|fototour)_test$$' --output-on-failure

# The screenshot tour over every station, language and theme, for the
# documentation's pictures (build/tour/bilder/<language>/, its log
# build/tour/bilder/_tour.log): the bench build's program and command bridge,
# which builds the example database first. On the display when there is one,
# else on a virtual one; TOUR_ARGS narrows it (e.g. "--langs de --themes light").
TOUR_ARGS ?=
tour: deps
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DORV_TESTS=OFF -DORV_BENCH=ON -DORV_SHELL_TEST_HOOKS=ON
	cmake --build build/bench -j $(JOBS) --target orvalin orvalin_cmd_bridge
	node desktop/frontend/tools/fototour.mjs build/bench/desktop/shell/orvalin build/bench/desktop/bridge/orvalin_cmd_bridge build/tour $(TOUR_ARGS)

build-release: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DORV_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# Builds both programs and starts one: the desktop window when a display is
# there and no ARGS are given, else the command-line program with ARGS
# (without any it prints its usage). Build output goes to standard error and
# the build is configured only once, so standard output is the program's.
ARGS ?=
ifeq ($(strip $(ARGS)),)
RUN_WINDOW := 1
endif
run: deps
	@test -f build/release/build.ninja || \
	  cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DORV_TESTS=OFF >&2
	@set -o pipefail; cmake --build build/release -j $(JOBS) --target orvalin_headless orvalin | \
	  { grep -vx 'ninja: no work to do.' || true; } >&2
	@if [ -n "$(RUN_WINDOW)" ] && [ -n "$${DISPLAY}$${WAYLAND_DISPLAY}" ]; then \
	  exec build/release/desktop/shell/orvalin; \
	else \
	  exec build/release/cli/orvalin_headless $(ARGS); \
	fi

# The bench build's desktop program accepts --self-test: shell_bench measures
# the shell through its self-test pages. It is never a release build. The
# front end's benchmarks run on its bundle in Chromium after the others, on
# the bench build's command bridge.
bench: deps
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DORV_TESTS=OFF -DORV_BENCH=ON -DORV_SHELL_TEST_HOOKS=ON
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done
	@ORV_CMD_BRIDGE=$(CURDIR)/build/bench/desktop/bridge/orvalin_cmd_bridge node desktop/frontend/bench/run.mjs build/bench/desktop/shell/frontend-dist; s=$$?; [ $$s = 0 ] || [ $$s = 77 ]

# libFuzzer targets (clang): a second build of every library, so it is not
# part of `make test`, which replays each target's corpus in its own build.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TESTS=OFF -DORV_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)

# Runs every fuzz target for FUZZ_SECONDS over a copy of its seed corpus,
# FUZZ_JOBS targets at a time.
FUZZ_JOBS ?= $(JOBS)
fuzz-run: fuzz
	@scripts/fuzz-run $(FUZZ_SECONDS) $(FUZZ_JOBS)

tsan: deps
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DORV_TSAN=ON
	cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

clean:
	rm -rf build
