# Front door: `make run` and `make test` work on a fresh Debian 12 machine.
.PHONY: all deps build run test test-asan bench fuzz clean

JOBS ?= $(shell nproc)

all: build

deps:
	@bash scripts/deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	@bash scripts/run.sh

test: build
	@bash scripts/test.sh

# The wasm layer under AddressSanitizer + UBSan: guests must never take the process down.
test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build build-asan -j $(JOBS) --target tarn-wasm-tests
	@ASAN_OPTIONS=detect_leaks=0 ./build-asan/tarn-wasm-tests

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bash scripts/bench.sh

fuzz:
	@TARN_FUZZ_DEPS=1 bash scripts/deps.sh
	@cmake --preset fuzz >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf build build-bench build-fuzz build-asan
