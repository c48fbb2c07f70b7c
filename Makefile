# The two entry points: `make demo` runs the main job, `make test` runs every test
# (README.md gives their cost). `make clean` removes every build folder below.
# JOBS sets the number of parallel build and test jobs (default: every core).
# DEMO_ARGS go to the demo (`make demo DEMO_ARGS=--help` lists them).
# `make test-aarch64` and `make test-armhf` cross-build for the ARM targets and
# run the tests there under qemu-user. `make bench-aarch64-count` counts the
# quantised convolutions' AArch64 instructions per MAC beside gemmlowp's
# (COUNT_ARGS=--frame adds the portrait frame).
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
DEMO_ARGS ?=
COUNT_ARGS ?=
COUNT_BUILD ?= build-aarch64-count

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
	JOBS=$(JOBS) bash tools/cross-test.sh aarch64 $(BUILD)-aarch64

# The camera tuning libraries as ARMv7 Thumb-2.
test-armhf:
	JOBS=$(JOBS) bash tools/cross-test.sh armhf $(BUILD)-armhf

bench-aarch64-count:
	JOBS=$(JOBS) COUNT_BUILD=$(COUNT_BUILD) bash tools/bench-aarch64-count.sh $(COUNT_ARGS)

clean:
	rm -rf build build-asan build-aarch64 build-armhf build-aarch64-count
