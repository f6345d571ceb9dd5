# Front door: `make run` starts the agent, `make test` runs every test.
PYTHON := /usr/bin/python3
RELEASE := build/release
DEBUG := build/debug

.PHONY: all deps build debug run test unit blackbox tsan bench fuzz fuzz-smoke format clean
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

test: build unit blackbox

# Every test again under ThreadSanitizer (not part of `make test`: it doubles the build time).
TSAN := build/tsan
$(TSAN)/build.ninja: | deps
	cmake --preset tsan
tsan: deps $(TSAN)/build.ninja
	cmake --build --preset tsan
	TSAN_OPTIONS=suppressions=$(abspath tsan.supp) ctest --test-dir $(TSAN) --parallel 2
	TSAN_OPTIONS=suppressions=$(abspath tsan.supp) OSTREL_BINARY=$(abspath $(TSAN)/ostrel) \
		$(PYTHON) -m pytest -q tests

# Every fuzz target in fuzz/ for FUZZ_SECONDS each (clang and libFuzzer, ASan and UBSan); a failure
# stops the run and leaves the input in build/fuzz/artifacts/<target>/.
FUZZ := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := $(basename $(notdir $(wildcard fuzz/*.cpp)))
$(FUZZ)/build.ninja: | deps
	cmake --preset fuzz
fuzz: deps $(FUZZ)/build.ninja
	cmake --build --preset fuzz
	@for target in $(FUZZ_TARGETS); do scripts/run-fuzzer $$target $(FUZZ_SECONDS) || exit 1; done

# A short run of every target, for CI.
fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=10

# Speed and memory targets, checked by wrk load on the release agent; nginx runs beside it for scale.
bench: build
	@scripts/install-deps bench/debian-packages.txt
	$(PYTHON) bench/run $(RELEASE)/ostrel

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
