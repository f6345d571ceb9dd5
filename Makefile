# Front door: `make run` starts the agent, `make test` runs every test. What CI runs (.ci/run)
# calls these targets on Linux and on macOS alike.
SYSTEM := $(shell uname -s)
RELEASE := build/release
DEBUG := build/debug
PACKAGE := build/package

ifeq ($(SYSTEM),Darwin)
# The agent is the executable inside the application bundle. The test tools (pytest and what the
# tests import) come from a virtual environment made from macos-requirements.txt.
AGENT := TorvaneEuropeOstrel.app/Contents/MacOS/TorvaneEuropeOstrel
VENV := build/venv
PYTHON := $(VENV)/bin/python
PYTEST := $(PYTHON) -m pytest
TEST_TOOLS := $(VENV)/.installed
# No Debian package on macOS: the black-box tests skip its cases.
BLACKBOX_NEEDS :=
PACKAGE_BUILD :=
# The browser test drives Debian's Chromium.
BROWSER :=
# The formatting is checked with Debian's clang-format only: another version may lay out the same
# code differently.
FORMAT_CHECK :=
# The linters run on Linux only: their findings are the same on both systems, the Python's linter
# and the web client's type checker come with the npm packages, which the macOS job does not
# install, and another clang-tidy than Debian's may find other things.
LINT :=
GUARD_BUILD := build
GUARD_BINARY := $(RELEASE)/$(AGENT)
MACOS_CHECK :=
else
AGENT := ostrel
PYTHON := /usr/bin/python3
PYTEST := $(PYTHON) -m pytest
# Debian's packages (debian-test-packages.txt) bring the test tools.
TEST_TOOLS :=
# The package's own black-box cases inspect and run the .deb built here.
BLACKBOX_NEEDS := package
PACKAGE_BUILD := package
BROWSER := browser
FORMAT_CHECK := format-check
LINT := lint
GUARD_BUILD := package
GUARD_BINARY := $(PACKAGE)/$(AGENT)
# What can be checked of the macOS build on Linux.
MACOS_CHECK := macos-check
endif

.PHONY: all deps build debug run test unit blackbox browser bench-harness package tsan bench \
	bench-guard fuzz fuzz-smoke format format-check lint lint-cpp lint-python lint-includes lint-web \
	macos-check clean
all: build

# `make deps` installs what is missing for every target and notes that it did; the other targets
# install only when a package list has changed since (or on a fresh clone), so a run of several
# targets checks once. Building and running the agent (`make build`, `make run`) need only the
# first lists (RUN_INSTALLED); the tests, linters, sanitizer and package builds need the test
# lists and the npm packages too (INSTALLED).
RUN_INSTALLED := build/.installed-run
INSTALLED := build/.installed
RUN_LISTS := scripts/install-deps debian-packages.txt macos-packages.txt
deps:
	@scripts/install-deps --test
	@mkdir -p build && touch $(RUN_INSTALLED) $(INSTALLED)
$(RUN_INSTALLED): $(RUN_LISTS)
	@scripts/install-deps
	@mkdir -p build && touch $@
$(INSTALLED): $(RUN_LISTS) debian-test-packages.txt macos-test-packages.txt package-lock.json
	@$(MAKE) --no-print-directory deps

$(RELEASE)/build.ninja: | $(RUN_INSTALLED)
	cmake --preset release
$(DEBUG)/build.ninja: | $(INSTALLED)
	cmake --preset debug
$(PACKAGE)/build.ninja: | $(INSTALLED)
	cmake --preset package

build: $(RUN_INSTALLED) $(RELEASE)/build.ninja
	cmake --build --preset release

debug: $(INSTALLED) $(DEBUG)/build.ninja
	cmake --build --preset debug

# The development agent keeps what it writes for its user under build/run, never among the user's
# own files: its autostart entry, and the folders for per-user settings and the log's fallback.
# Linux: XDG_CONFIG_HOME and XDG_STATE_HOME point there. macOS: HOME does, and a stand-in for
# osascript (tools/dev-run/) answers the login-item scripts without System Events, so the user's
# login item is left alone. Its log and desktop state file are beside the executable, as in any
# build run from the build tree.
RUN_PLACE := $(abspath build/run)
ifeq ($(SYSTEM),Darwin)
RUN_ENV := HOME=$(RUN_PLACE)/home PATH="$(abspath tools/dev-run):$$PATH"
else
RUN_ENV := XDG_CONFIG_HOME=$(RUN_PLACE)/config XDG_STATE_HOME=$(RUN_PLACE)/state
endif
run: build
	@mkdir -p $(RUN_PLACE)
	env $(RUN_ENV) $(RELEASE)/$(AGENT)

# The Debian package (Linux): $(PACKAGE)/ostrel_<version>-1_<arch>.deb.
package: $(INSTALLED) $(PACKAGE)/build.ninja
	cmake --build --preset package --target package

unit: debug
	ctest --preset debug --parallel 4

ifeq ($(SYSTEM),Darwin)
# The test tools in a virtual environment of their own, made again when the list or the Python
# changes. Its Python is Homebrew's, the python@3.N formula of macos-test-packages.txt, named here
# and not looked up on PATH: Apple's python3 (3.9 on macOS 11 to 15) is older than the tests.
PYTHON_FORMULA := $(shell grep -xE 'python@3\.[0-9]+' macos-test-packages.txt)
VENV_BASE_PYTHON := $(shell brew --prefix $(PYTHON_FORMULA) 2>/dev/null)/bin/$(subst @,,$(PYTHON_FORMULA))
PYTHON_MINIMUM := 3.10
$(VENV)/.installed: macos-requirements.txt macos-test-packages.txt
	@$(VENV_BASE_PYTHON) -c 'import sys; sys.exit(sys.version_info < tuple(map(int, "$(PYTHON_MINIMUM)".split("."))))' \
		2>/dev/null || { echo "make: the tests need Python $(PYTHON_MINIMUM) or later from Homebrew's" \
		"$(PYTHON_FORMULA) (macos-test-packages.txt), and '$(VENV_BASE_PYTHON)' is missing or" \
		"older; run make deps" >&2; exit 1; }
	rm -rf $(VENV)
	$(VENV_BASE_PYTHON) -m venv $(VENV)
	$(VENV)/bin/python -m pip install --quiet --requirement macos-requirements.txt
	touch $@
endif

# Black-box tests drive the sanitizer build: real sockets and files, faked helper programs. They
# run in BLACKBOX_WORKERS processes at once: most of a test's time is spent waiting for the agent.
# The browser test (Debian's Chromium) is a phase of its own. BLACKBOX_ARGS picks tests, as in
# `make blackbox BLACKBOX_ARGS="tests/test_trust.py -k link"`.
BLACKBOX_WORKERS ?= 3
BLACKBOX_ARGS ?= --ignore=tests/test_browser.py tests
BLACKBOX_ENV = OSTREL_BINARY=$(abspath $(DEBUG)/$(AGENT)) OSTREL_PACKAGE_DIR=$(abspath $(PACKAGE))
blackbox: debug $(BLACKBOX_NEEDS) $(TEST_TOOLS)
	$(BLACKBOX_ENV) $(PYTEST) -q -n $(BLACKBOX_WORKERS) $(BLACKBOX_ARGS)

browser: debug $(TEST_TOOLS)
	$(BLACKBOX_ENV) $(PYTEST) -q tests/test_browser.py

# The benchmark harness's own logic (no server, no load).
bench-harness: $(TEST_TOOLS)
	$(PYTHON) -m pytest -q bench

# Every check, one phase after the other, each timed; the table of phases ends the output, also
# when a phase fails.
PHASE := @scripts/phases run
SUBMAKE := $(MAKE) --no-print-directory
test:
	@scripts/phases start
	$(PHASE) install $(SUBMAKE) deps
	$(if $(FORMAT_CHECK),$(PHASE) format $(SUBMAKE) $(FORMAT_CHECK))
	$(PHASE) debug-build $(SUBMAKE) debug
	$(if $(PACKAGE_BUILD),$(PHASE) package-build $(SUBMAKE) $(PACKAGE_BUILD))
	$(if $(LINT),$(PHASE) lint $(SUBMAKE) $(LINT))
	$(PHASE) unit $(SUBMAKE) unit
	$(PHASE) black-box $(SUBMAKE) blackbox
	$(if $(BROWSER),$(PHASE) browser $(SUBMAKE) $(BROWSER))
	$(PHASE) bench-harness $(SUBMAKE) bench-harness
	$(if $(MACOS_CHECK),$(PHASE) macos-lane $(SUBMAKE) $(MACOS_CHECK))
	@scripts/phases table

# The macOS lane on Linux (tools/macos-check/run): every file the macOS build compiles, compiled
# with clang and libc++ where Linux-only names are poisoned; no test macOS runs reads /proc or
# /dev/full without a skip; the event loop run against GNUstep under Xvfb. Weak evidence beside the
# CI workflow's macOS job, never a substitute for it.
macos-check: $(INSTALLED)
	$(PYTEST) -q tools/macos-check
	$(PYTHON) tools/macos-check/run

# Every test again under ThreadSanitizer (not part of `make test`: it doubles the build time).
TSAN := build/tsan
$(TSAN)/build.ninja: | $(INSTALLED)
	cmake --preset tsan
tsan: $(INSTALLED) $(TSAN)/build.ninja $(BLACKBOX_NEEDS)
	cmake --build --preset tsan
	ctest --test-dir $(TSAN) --parallel 2
	OSTREL_BINARY=$(abspath $(TSAN)/$(AGENT)) \
		OSTREL_PACKAGE_DIR=$(abspath $(PACKAGE)) $(PYTEST) -q tests

# Every fuzz target in fuzz/ for FUZZ_SECONDS each (clang and libFuzzer, ASan and UBSan); a failure
# stops the run and leaves the input in build/fuzz/artifacts/<target>/.
FUZZ := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := $(basename $(notdir $(wildcard fuzz/*.cpp)))
$(FUZZ)/build.ninja: | $(INSTALLED)
	cmake --preset fuzz
fuzz: $(INSTALLED) $(FUZZ)/build.ninja
	cmake --build --preset fuzz
	@for target in $(FUZZ_TARGETS); do scripts/run-fuzzer $$target $(FUZZ_SECONDS) || exit 1; done

# A short run of every target, for CI.
fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=10

# Speed and memory targets, measured on the release agent beside nginx and a Go server; the
# table goes to bench/RESULTS.md.
bench: build
	@scripts/install-deps bench/debian-packages.txt
	$(PYTHON) bench/run $(RELEASE)/$(AGENT)

# CI's short run: one round, failing only on a gross regression (never on a noisy machine). It
# loads the release build that `make test` already made: the package's on Linux.
bench-guard: $(GUARD_BUILD)
	@scripts/install-deps bench/debian-packages.txt
	$(PYTHON) bench/run --guard $(GUARD_BINARY)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp' '*.mm')

# Fails on any file that `make format` would change.
format-check: $(INSTALLED)
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp' '*.mm')

lint: lint-includes lint-python lint-cpp lint-web

# Every unit of ours that the debug build compiles through Debian's clang-tidy with the checks of
# .clang-tidy, each unit only when it has changed since it last passed; any finding fails.
lint-cpp: debug
	scripts/lint-cpp $(DEBUG)

# The include directions under src/ (ARCHITECTURE.md): a layer includes only itself and the layers
# below it, and only tests include test support; the check's own tests plant each violation.
lint-includes: $(TEST_TOOLS)
	$(PYTEST) -q scripts
	scripts/check-includes

# Every tracked Python file, and every script that runs python, through ruff's WebAssembly build
# (npm, package-lock.json) with the rules in scripts/lint-python; any finding fails.
lint-python: $(INSTALLED)
	scripts/lint-python

# The web client module's types (clients/web): index.js checked against index.d.ts, and the
# declarations used as a page would (test/types.ts), by TypeScript (npm, package-lock.json).
lint-web: $(INSTALLED)
	node_modules/.bin/tsc -p clients/web/tsconfig.json

clean:
	rm -rf build
