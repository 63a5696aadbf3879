# Entry points for people and CI; CMake presets do the real work. JOBS is the
# number of parallel compile and test jobs, for make's builds and ctest alike.
JOBS ?= $(shell nproc)

.PHONY: deps test-deps build run demo test test-asan test-tsan fuzz package clean

# What building and running need; the tests' tools come with test-deps.
deps:
	@scripts/install-deps.sh build

test-deps:
	@scripts/install-deps.sh test

build: test-deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# Only the service: running it needs none of the tests.
run: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target murla -j $(JOBS)
	./build/murla

# A token fetched from the fake token service, stored and served: no credentials needed.
demo: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target murla murla_fake_oauth_service -j $(JOBS)
	scripts/demo.sh build

test: build
	ctest --preset release -j $(JOBS)

test-asan: test-deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The concurrency tests (ctest label "concurrency") under ThreadSanitizer.
test-tsan: test-deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan --target concurrency_test metrics_tests token_sink_tests murla_park_tests -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS each; crashes land in build-fuzz/fuzz-artifacts/.
FUZZ_SECONDS ?= 60
fuzz: test-deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target murla_fuzzers -j $(JOBS)
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# The Debian package in build/: murla_<version>_<arch>.deb, and its debug
# symbols in murla-dbgsym_<version>_<arch>.ddeb. Only what the package holds is
# built, with the build list of packages: none of the tests' tools.
package: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target murla murlactl murla_docs -j $(JOBS)
	@cd build && cpack -G DEB

clean:
	rm -rf build build-debug build-asan build-tsan build-fuzz
