# The two commands: `make run` (the main job) and `make test` (all tests).
# Both install what the build needs first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test test-asan test-tsan bench clean

all: build

deps:
	@scripts/deps.sh

build/CMakeCache.txt: | deps
	cmake -S . -B build $(CMAKE_FLAGS)

build: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS)

run: build
	build/bin/pvwalk --scenario examples/demo.json --intervals 4

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -DKVT_SANITIZE=address -DKVT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The same tests built with ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan -DKVT_SANITIZE=thread -DKVT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS)
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

bench: build
	build/bin/kvtbench_sem

clean:
	rm -rf build build-asan build-tsan
