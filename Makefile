# make run: build the release tree and start the client against the local stand-in service.
# make test: build the sanitizer tree and run every test.
# make fuzz: build the clang fuzz tree and run each fuzzer FUZZ_SECONDS seconds.
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

FUZZ_SECONDS ?= 30
FUZZERS = json_reader uri_query cookie evsip_parse
# The JSON fuzzer also starts from the shared parsing suite, read where it lies.
FUZZ_JSON_SUITE = $(wildcard ../shared/testdata/json/test_parsing)

.PHONY: setup build test run bench fuzz clean

setup:
	@scripts/setup

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DQZ_TESTS=OFF -DQZ_BENCH=ON

build/test/build.ninja:
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQZ_SANITIZE=ON -DQZ_TESTS=ON

build/fuzz/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQZ_FUZZ=ON -DQZ_TESTS=OFF

build: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS)

test: setup build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

run: build
	@scripts/run

bench: build
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

# New inputs go to build/fuzz/corpus; the committed seeds stay as they are.
# Crashes land in build/fuzz/artifacts.
fuzz: setup build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	@mkdir -p build/fuzz/artifacts
	@for f in $(FUZZERS); do \
	  mkdir -p build/fuzz/corpus/$$f; \
	  extra=; [ $$f = json_reader ] && extra="-dict=fuzz/json_reader.dict $(FUZZ_JSON_SUITE)"; \
	  echo "fuzz: $$f for $(FUZZ_SECONDS) s"; \
	  build/fuzz/bin/$${f}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -max_len=8192 \
	    -artifact_prefix=build/fuzz/artifacts/$$f- $$extra \
	    build/fuzz/corpus/$$f fuzz/corpus/$$f || exit 1; \
	done

clean:
	rm -rf build
