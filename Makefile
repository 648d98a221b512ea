# Two entry points for a fresh Debian 12 machine (as root):
#   make run   installs what is missing, builds, starts the app
#   make test  installs what is missing, builds, runs every test suite
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: run test deps configure build ui bench fuzz clean

run: build
	scripts/run-app.sh $(BUILD)

test: build
	scripts/run-tests.sh $(BUILD)

deps:
	scripts/install-deps.sh

ui: deps
	scripts/build-ui.sh

configure: deps ui
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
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

clean:
	rm -rf $(BUILD)
