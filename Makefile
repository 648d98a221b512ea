# Two entry points for a fresh Debian 12 machine (as root):
#   make run   installs what is missing, builds, starts the app
#   make test  installs what is missing, builds, runs every test suite
# A second `make run` with nothing changed rebuilds nothing: the page is
# built only when one of its inputs is newer than the built page, and the
# build folder is configured once (CMake re-configures itself when its own
# inputs change).
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: run test test-loaded deps configure build ui bench fuzz tsan asan clean

run: build
	scripts/run-app.sh $(BUILD)

test: build
	scripts/run-tests.sh $(BUILD)

# Every suite on a machine made busy on purpose (scripts/loaded-tests.sh):
# LOOPS busy loops (default: cores and half again), RUNS rounds of the C++
# suites (default 5), then the end-to-end and page suites once.
test-loaded: build
	TALVIO_LOAD_LOOPS=$(LOOPS) TALVIO_LOAD_RUNS=$(RUNS) scripts/loaded-tests.sh $(BUILD)

deps:
	scripts/install-deps.sh

# What the built page is made of; a change to any of them rebuilds it.
UI_INPUTS := $(shell find ui/src ui/public ui/scripts -type f 2>/dev/null) \
  $(wildcard ui/index.html ui/package.json ui/package-lock.json ui/vite.config.ts \
    ui/tsconfig.json ui/tailwind.config.ts ui/postcss.config.js)

ifneq ($(wildcard ui/package.json),)
ui: ui/dist/index.html
ui/dist/index.html: $(UI_INPUTS) | deps
	scripts/build-ui.sh
	@touch $@
else
ui: deps
endif

configure: $(BUILD)/build.ninja
$(BUILD)/build.ninja: | deps ui
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: ui configure
	cmake --build $(BUILD) -j $(JOBS)

bench: build
	scripts/run-bench.sh $(BUILD)

# The fuzz targets, built with clang in their own folder and run briefly each
# (FUZZ_SECONDS per target); not part of `make test`.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 30

fuzz:
	scripts/install-deps.sh --fuzz
	scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The thread-driving suites under ThreadSanitizer in their own build folder
# (also run by `make test`).
TSAN_BUILD ?= $(BUILD)-tsan

tsan: | deps
	JOBS=$(JOBS) scripts/tests.d/tsan.sh $(TSAN_BUILD)

# The same suites under AddressSanitizer and UndefinedBehaviorSanitizer
# (also run by `make test`).
ASAN_BUILD ?= $(BUILD)-asan

asan: | deps
	JOBS=$(JOBS) scripts/tests.d/asan.sh $(ASAN_BUILD)

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
