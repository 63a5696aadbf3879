# Entry points for people and CI; CMake presets do the real work.
JOBS ?= $(shell nproc)

.PHONY: deps build run test test-asan package clean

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

# The Debian package in build/: murla_<version>_<arch>.deb, and its debug
# symbols in murla-dbgsym_<version>_<arch>.ddeb
package: build
	@cd build && cpack -G DEB

clean:
	rm -rf build build-debug build-asan
