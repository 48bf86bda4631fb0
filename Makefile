# Thin wrapper over CMake: `make demo` walks the tool set's main road on a
# scratch loop device, `make check` builds and runs every test.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

FUZZ_SECONDS ?= 1800

.PHONY: all deps build check crash demo fuzz clean

all: build

deps:
	@scripts/ensure-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every crash state of every writing program, not the bounded draw of `make check`.
crash: build
	Y8_CRASH_FULL=1 ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -R '^Crash|^FloppyCrash|^VolmountCrash' --timeout 3600

demo: build
	scripts/demo $(BUILD)

fuzz: deps
	fuzz/run $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
