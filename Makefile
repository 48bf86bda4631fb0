# Thin wrapper over CMake: `make demo` walks the tool set's main road on a
# scratch loop device, `make check` builds and runs every test.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

FUZZ_SECONDS ?= 1800

.PHONY: all deps build check check-format crash demo fuzz clean

all: build

# Each target first asks for what it needs, and only that (scripts/ensure-deps).
DEPS ?= check
deps:
	@scripts/ensure-deps $(DEPS)

define configure_and_build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
endef

build:
	@scripts/ensure-deps build
	$(configure_and_build)

# The summary hides the skipped tests; their names and reasons follow it.
check:
	@scripts/ensure-deps check
	$(configure_and_build)
	@status=0; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) || status=$$?; \
	  scripts/skipped-tests $(BUILD); exit $$status

# Every C++ file as the pinned clang-format leaves it; `scripts/check-format -i` formats them.
check-format:
	scripts/check-format

# Every crash state of every writing program, not the bounded draw of `make check`.
crash:
	@scripts/ensure-deps check
	$(configure_and_build)
	Y8_CRASH_FULL=1 ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -R '^Crash|^FloppyCrash|^VolmountCrash' --timeout 3600

demo:
	@scripts/ensure-deps demo
	$(configure_and_build)
	scripts/demo $(BUILD)

fuzz:
	@scripts/ensure-deps fuzz
	fuzz/run $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
