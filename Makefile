# Thin wrapper over CMake and CTest.
PRESET ?= default
BUILD_DIR := build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run package test test-unit test-integration test-e2e bench fuzz demo clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ]; then \
	  echo "make run: no DISPLAY; starting Kelto under Xvfb (a virtual display, nothing is shown)"; \
	  scripts/desktop-session -- $(BUILD_DIR)/bin/kelto; \
	else \
	  $(BUILD_DIR)/bin/kelto; \
	fi

# The Debian package of the app, build/<name>_<version>_<arch>.deb (CPack).
package: configure
	@cmake --build --preset $(PRESET) --target kelto -j $(JOBS)
	@cd $(BUILD_DIR) && cpack

# Every test layer, inside a private desktop session (D-Bus, Xvfb, openbox, dunst).
test: build
	@scripts/run-tests $(BUILD_DIR)
	@scripts/run-asan
	@scripts/run-fuzz --seconds 25

test-unit: build
	@scripts/run-tests $(BUILD_DIR) -L unit

test-integration: build
	@scripts/run-tests $(BUILD_DIR) -L integration

test-e2e: build
	@scripts/run-tests $(BUILD_DIR) -L e2e

# Benchmarks build their own tree (build-bench) with a loopback builder origin.
bench: deps
	@scripts/run-bench

# Longer fuzzing runs (10 minutes per target; FUZZ_SECONDS=N to change).
fuzz: deps
	@scripts/run-fuzz --seconds $${FUZZ_SECONDS:-600}

# Kelto against local copies of the builder and product sites, on your display.
demo: configure
	@tests/e2e/demo $(BUILD_DIR)

clean:
	rm -rf build build-asan
