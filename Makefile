# Front door: `make run` and `make test` work on a fresh Debian 12 machine.
.PHONY: all deps build run test test-asan bench fuzz sanitize clean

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
	@cmake --preset sanitize >/dev/null
	@cmake --build build-sanitize -j $(JOBS) --target tarn-wasm-tests
	@ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 ./build-sanitize/tarn-wasm-tests

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bash scripts/bench.sh

fuzz:
	@TARN_FUZZ_DEPS=1 bash scripts/deps.sh
	@cmake --preset fuzz >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer; the first report
# fails its test. A failed allocation returns null (std::bad_alloc) as it does without the
# sanitizer, so the tests of output past memory reach the core's own answer.
sanitize: deps
	@cmake --preset sanitize >/dev/null
	@cmake --build build-sanitize -j $(JOBS)
	@TARN_BUILD_DIR=$(CURDIR)/build-sanitize \
	  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:allocator_may_return_null=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  bash scripts/test.sh

clean:
	rm -rf build build-bench build-fuzz build-sanitize
