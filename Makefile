# Front door: `make run` starts the agent, `make test` runs every test.
PYTHON := /usr/bin/python3
RELEASE := build/release
DEBUG := build/debug

.PHONY: all deps build debug run test unit blackbox bench-harness tsan bench bench-guard format clean
all: build

deps:
	@scripts/install-deps

$(RELEASE)/build.ninja: | deps
	cmake --preset release
$(DEBUG)/build.ninja: | deps
	cmake --preset debug

build: deps $(RELEASE)/build.ninja
	cmake --build --preset release

debug: deps $(DEBUG)/build.ninja
	cmake --build --preset debug

run: build
	$(RELEASE)/ostrel

unit: debug
	ctest --preset debug --parallel 2

# Black-box tests drive the sanitizer build: real sockets and files, faked helper programs.
blackbox: debug
	OSTREL_BINARY=$(abspath $(DEBUG)/ostrel) $(PYTHON) -m pytest -q tests

# The benchmark harness's own logic (no server, no load).
bench-harness:
	$(PYTHON) -m pytest -q bench

test: build unit blackbox bench-harness

# Every test again under ThreadSanitizer (not part of `make test`: it doubles the build time).
TSAN := build/tsan
$(TSAN)/build.ninja: | deps
	cmake --preset tsan
tsan: deps $(TSAN)/build.ninja
	cmake --build --preset tsan
	TSAN_OPTIONS=suppressions=$(abspath tsan.supp) ctest --test-dir $(TSAN) --parallel 2
	TSAN_OPTIONS=suppressions=$(abspath tsan.supp) OSTREL_BINARY=$(abspath $(TSAN)/ostrel) \
		$(PYTHON) -m pytest -q tests

# Speed and memory targets, measured on the release agent beside nginx and a Go server; the
# table goes to bench/RESULTS.md.
bench: build
	@scripts/install-deps bench/debian-packages.txt
	$(PYTHON) bench/run $(RELEASE)/ostrel

# CI's short run: one round, failing only on a gross regression (never on a noisy machine).
bench-guard: build
	@scripts/install-deps bench/debian-packages.txt
	$(PYTHON) bench/run --guard $(RELEASE)/ostrel

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
