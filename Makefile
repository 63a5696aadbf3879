# Entry points for people and CI; CMake presets do the real work.
JOBS ?= $(shell nproc)

.PHONY: deps build run test test-asan clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

run: build
	./build/murla

test: build
	ctest --preset release

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

clean:
	rm -rf build build-debug build-asan
