# The two commands: `make run` (the main job) and `make test` (all tests).
# Both install what the build needs first.
NPROC := $(shell nproc)
JOBS ?= $(NPROC)
# Tests run this many at once. Most of them wait on real intervals and
# time-outs rather than compute (the plain tests' own times add up to about
# ten times their processor time), so several run to a processor: four, and
# 16 at the least, 32 at the most. ThreadSanitizer's processes cost several
# times more, so its tests run three to a processor, 12 to 24. The tests
# that crowd the machine, or that a crowded machine would throw off, run
# alone (RUN_SERIAL in tests/CMakeLists.txt).
TEST_JOBS ?= $(shell n=$$(( $(NPROC) * 4 )); echo $$(( n < 16 ? 16 : n > 32 ? 32 : n )))
TSAN_TEST_JOBS ?= $(shell n=$$(( $(NPROC) * 3 )); echo $$(( n < 12 ? 12 : n > 24 ? 24 : n )))
CMAKE_FLAGS ?=
# The builds that developers and CI run treat warnings as errors.
WERROR := -DKVT_WERROR=ON
# The builds say what they do and nothing more: no directory lines of the
# make that CMake runs, and no line for a target that was up to date, so a
# build with nothing to do prints nothing. Only standard output is
# filtered: compiler messages (standard error) always show, and a failed
# build fails the recipe (pipefail).
MAKEFLAGS += --no-print-directory
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c
QUIET := | sed -u -E '/^\[ *[0-9]+%\] Built target |^Consolidate compiler generated dependencies of target /d'

.PHONY: all deps build run test test-asan test-tsan release package package-check service-check tidy fuzz bench clean

all: build

deps:
	@scripts/deps.sh

build/CMakeCache.txt: | deps
	cmake -S . -B build $(WERROR) $(CMAKE_FLAGS)

build: deps build/CMakeCache.txt
	@cmake --build build -j $(JOBS) $(QUIET)

# kvtmon watches this machine: every group, the five busiest threads and
# processes, three intervals of one second (no trace files).
run: build
	KVT_TRACE=0 build/bin/kvtmon -g all --top 5 -n 3

test: build
	ctest --test-dir build --output-on-failure -j $(TEST_JOBS)

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan $(WERROR) -DKVT_SANITIZE=address -DKVT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS) $(QUIET)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j $(TEST_JOBS)

# The same tests built with ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan $(WERROR) -DKVT_SANITIZE=thread -DKVT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-tsan -j $(JOBS) $(QUIET)
	ctest --test-dir build-tsan --output-on-failure -j $(TSAN_TEST_JOBS)

# The product built as packagers build it (Release, installed under /usr),
# to keep that build warning-free. The package holds no test or benchmark,
# and the other builds run them, so this one builds neither: a quarter of
# the time of the whole tree.
PACKAGE_FLAGS := -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc -DKVT_SYSTEMD_UNITDIR=/lib/systemd/system
release: deps
	cmake -S . -B build-release $(WERROR) -DCMAKE_BUILD_TYPE=Release -DKVT_TESTS=OFF -DKVT_BENCH=OFF $(PACKAGE_FLAGS)
	cmake --build build-release -j $(JOBS) $(QUIET)

# The Debian package of the release build: build-release/kvt_<version>_<arch>.deb.
package: release
	cd build-release && cpack -G DEB > cpack.log || { cat cpack.log; exit 1; }
	@ls build-release/kvt_*.deb

# The package inspected (its files, lintian), installed with dpkg, run from
# its installed path, removed and purged, leaving the machine as before.
# Needs root, as dpkg does.
package-check: package
	scripts/package-check.sh build-release

# The package's service under a real systemd: a container booted with
# systemd-nspawn from a minimal Debian root (kept in /var/cache/kvt-nspawn),
# the package installed in it, the unit started, scraped, stopped,
# restarted and made to fail (scripts/service-check.sh). Needs root;
# skipped with a message where the machine cannot boot a container.
service-check: package
	scripts/service-check.sh build-release

# clang-tidy's bugprone and performance checks (.clang-tidy) over the
# product's sources, which only need configuring (build-tidy/) and the
# BPF skeleton that one of them includes; a finding fails the target.
tidy: deps
	cmake -S . -B build-tidy -DKVT_TESTS=OFF -DKVT_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > /dev/null
	cmake --build build-tidy --target kvt_bpf_skeleton > /dev/null
	run-clang-tidy -p build-tidy -j $(JOBS) -quiet '$(CURDIR)/(daemon|library|host|counters|svclib|tools|examples)/'

# The fuzz targets under libFuzzer, ASan and UBSan: the daemon's, the
# stream decoder's and the archive reader's, all at once, for about
# FUZZ_SECONDS of a processor each (scripts/fuzz.sh). Each starts from the
# seeds the target writes and the inputs kept in tests/fuzz/corpus (the
# daemon's), tests/fuzz/corpus-decoder and tests/fuzz/corpus-archive (see
# tests/fuzz/README.md), copied into a scratch corpus in build-fuzz; an
# input that fails goes to build-fuzz/artifacts (daemon),
# build-fuzz/artifacts-decoder or build-fuzz/artifacts-archive.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B build-fuzz $(WERROR) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKVT_FUZZ=ON \
	  -DKVT_TESTS=OFF -DKVT_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS) --target daemon_fuzz decoder_fuzz archive_fuzz $(QUIET)
	scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# Every benchmark program, one after the other; sysstat is the machine
# source's baseline.
bench: build
	@scripts/deps.sh bench
	@set -e; for b in build/bin/kvtbench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-asan build-tsan build-release build-tidy build-fuzz
