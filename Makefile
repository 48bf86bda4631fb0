# Thin wrapper over CMake: `make demo` walks the tool set's main road on a
# scratch loop device, `make check` builds and runs every test.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

FUZZ_SECONDS ?= 1800

.PHONY: all deps build check demo fuzz clean

all: build

deps:
	@scripts/ensure-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	scripts/demo $(BUILD)

fuzz: deps
	fuzz/run $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
