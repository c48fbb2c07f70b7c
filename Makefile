# The two entry points: `make demo` runs the main job, `make test` runs every test
# (README.md gives their cost). `make clean` removes every build folder below.
# JOBS sets the number of parallel build and test jobs (default: every core).
# DEMO_ARGS go to the demo (`make demo DEMO_ARGS=--help` lists them).
# `make test-aarch64` and `make test-armhf` cross-build for the ARM targets and
# run the tests there under qemu-user; test-aarch64 builds with Clang, as the
# phones do (COMPILER=gcc for GCC). `make bench-aarch64-count` counts the
# quantised convolutions' AArch64 instructions per MAC beside gemmlowp's and
# the portrait frame's, with GCC and with Clang, and fails when a count rose
# more than 2% above bench/count_insn_figures.txt; after a deliberate change,
# `make bench-aarch64-count COUNT_UPDATE=1` records the new figures there.
# COUNT_COMPILER=gcc|clang counts with one compiler; COUNT_OPT=-O2 at another level.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
DEMO_ARGS ?=
COMPILER ?= clang
COUNT_ARGS ?= --frame
COUNT_BUILD ?= build-aarch64-count
AARCH64_BUILD = $(BUILD)-aarch64$(if $(filter clang,$(COMPILER)),-clang)

.PHONY: deps configure build demo test test-aarch64 test-armhf bench-aarch64-count clean

deps:
	bash tools/install-deps.sh

configure: deps
	@echo "== configuring $(BUILD)/"
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what the demo runs: the program, libkvt_omnimask and what it links
# (the network weights are generated on the way); no tests, no benchmarks.
demo: configure
	@echo "== building tools/omnimask_demo and the libraries it links with $(JOBS) jobs" \
	  "(about 4 minutes with 2 jobs the first time; make demo JOBS=N to change the job count)"
	cmake --build $(BUILD) -j $(JOBS) --target omnimask_demo
	@echo "== running $(BUILD)/tools/omnimask_demo $(DEMO_ARGS)"
	@bash tools/demo.sh $(BUILD) $(DEMO_ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The segmentation engine, its backends and API (and every other AArch64
# deliverable's tests) as AArch64 with the real NEON intrinsics.
test-aarch64:
	JOBS=$(JOBS) COMPILER=$(COMPILER) bash tools/cross-test.sh aarch64 $(AARCH64_BUILD)

# The camera tuning libraries as ARMv7 Thumb-2.
test-armhf:
	JOBS=$(JOBS) COMPILER=gcc bash tools/cross-test.sh armhf $(BUILD)-armhf

bench-aarch64-count:
	JOBS=$(JOBS) COUNT_BUILD=$(COUNT_BUILD) bash tools/bench-aarch64-count.sh $(COUNT_ARGS)

clean:
	rm -rf build build-asan build-tsan build-aarch64 build-aarch64-clang build-armhf build-aarch64-count \
	  build-aarch64-count-clang
