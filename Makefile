# make run  - install what is missing, build (Release) and run `tidora-cli --scan`
# make test - install what is missing, build with AddressSanitizer + UBSan and run every test

JOBS ?= $(shell nproc)
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: run test deps build build-asan bench clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

run: build
	build/tidora-cli --scan

build-asan: deps
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTIDORA_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

# After ctest's summary, each skipped test is listed with the reason it printed.
test: build-asan
	cd build-asan && ../tests/support/run-ctest --output-on-failure -j $(JOBS)

bench: build
	cmake --build build -j $(JOBS) --target benchmarks

clean:
	rm -rf build build-asan
