# Front door: `make run` and `make test` work on a fresh Debian 12 machine.
.PHONY: all deps build run test bench fuzz clean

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

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bash scripts/bench.sh

fuzz:
	@TARN_FUZZ_DEPS=1 bash scripts/deps.sh
	@cmake --preset fuzz >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf build build-bench build-fuzz
