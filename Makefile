# make run: build the release tree and start the client against the local stand-in service.
# make test: build the sanitizer tree and run every test.
# make fuzz: build the clang fuzz tree and run each fuzzer FUZZ_SECONDS seconds.
# make fuzz-seeds: build the fuzz programs in a lighter clang tree and run
# each once over its seeds (CI runs it).
# make tsan: build the ThreadSanitizer tree and run the tests TSAN_TESTS names
# (a ctest regular expression; all by default). Not part of CI.
JOBS ?= $(shell nproc)
# Many tests wait on services and timers: two more than the cores keep them busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

FUZZ_SECONDS ?= 30
# Every fuzz/<name>_fuzz.cpp is a fuzzer, its seeds in fuzz/corpus/<name>/,
# its dictionary (if any) fuzz/<name>.dict.
FUZZERS = $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
# The JSON fuzzer also starts from the shared parsing suite, read where it
# lies (beside the tree, or beside a folder above it); without it the fuzzer
# runs on its own seeds and says what is missing. It comes after the run's
# own folder, as the fuzzer writes what it finds into the first it is given.
FUZZ_JSON_SUITE_NAME = shared/testdata/json/test_parsing
FUZZ_JSON_SUITE = $(firstword $(wildcard $(addsuffix $(FUZZ_JSON_SUITE_NAME),../ ../../ ../../../)))

TSAN_TESTS ?= .

.PHONY: setup setup-fuzz build test tsan run bench fuzz fuzz-seeds clean

setup:
	@scripts/setup

# Only fuzzing needs clang.
setup-fuzz:
	@scripts/setup fuzz

# No precompiled headers: their system headers lose that standing, and
# -O2's warnings inside the standard library would fail the build.
build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DQZ_TESTS=OFF -DQZ_BENCH=ON -DQZ_PRECOMPILED_HEADERS=OFF

# Line tables only (-g1): the sanitizers' reports still name file and line,
# and the tree's hundreds of statically linked test programs take half the
# disk they took with full debug information. Test code itself is compiled
# unoptimised and without the undefined-behaviour checks, which together
# halve its compile time; the libraries it exercises keep -O1 and both
# sanitizers.
build/test/build.ninja:
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" "-DQZ_TEST_CODE_OPTIONS=-O0;-fno-sanitize=undefined" \
	  -DQZ_SANITIZE=ON -DQZ_TESTS=ON

build/tsan/build.ninja:
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQZ_TSAN=ON -DQZ_TESTS=ON

build/fuzz/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQZ_FUZZ=ON -DQZ_TESTS=OFF

# What CI builds to keep the fuzz programs compiling under clang and their
# seeds passing: unoptimised and without debug information, a cold build of
# the programs costs about half of what build/fuzz's does, and replaying
# seeds needs neither.
build/fuzz-seeds/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz-seeds $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" -DQZ_FUZZ=ON -DQZ_TESTS=OFF

build: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS)

# A test that fails runs once more, alone; every first failure is named
# "flaky: <test>" at the end (scripts/test_suite).
test: setup build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	@scripts/test_suite build/test $(TEST_JOBS)

# Reports fail the test (exit code 66) instead of only printing.
tsan: setup build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

run: build
	@scripts/run

# Every benchmark runs, each within BENCH_TIMEOUT seconds (300); the target
# fails if any of them did, and ends with the count of rows run and skipped
# (scripts/bench_suite).
bench: build
	@scripts/bench_suite build/release

# New inputs go to build/fuzz/corpus; the committed seeds stay as they are.
# Crashes land in build/fuzz/artifacts. A seed folder's grown/ holds inputs
# of earlier campaigns, kept where each reached a path no other did
# (libFuzzer's -merge=1 -use_counters=0), so that a first campaign starts
# where those ended rather than spending its time finding them again.
fuzz: setup-fuzz build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	@mkdir -p build/fuzz/artifacts
	@for f in $(FUZZERS); do \
	  mkdir -p build/fuzz/corpus/$$f; \
	  extra=; [ -f fuzz/$$f.dict ] && extra="-dict=fuzz/$$f.dict"; \
	  suite=; \
	  if [ $$f = json_reader ]; then \
	    if [ -n "$(FUZZ_JSON_SUITE)" ]; then suite="$(FUZZ_JSON_SUITE)"; \
	    else echo "fuzz: json_reader without the outside suite: ../$(FUZZ_JSON_SUITE_NAME) is absent"; fi; \
	  fi; \
	  echo "fuzz: $$f for $(FUZZ_SECONDS) s"; \
	  build/fuzz/bin/$${f}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -max_len=8192 \
	    -artifact_prefix=build/fuzz/artifacts/$$f- $$extra \
	    build/fuzz/corpus/$$f fuzz/corpus/$$f $$suite || exit 1; \
	done

fuzz-seeds: setup-fuzz build/fuzz-seeds/build.ninja
	cmake --build build/fuzz-seeds -j $(JOBS) --target fuzzers
	@scripts/fuzz_seeds build/fuzz-seeds

clean:
	rm -rf build
