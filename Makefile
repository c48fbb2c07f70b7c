# The two entry points: `make demo` runs the main job, `make test` runs every test.
# `make test-aarch64` and `make test-armhf` cross-build for the ARM targets and
# run the tests there under qemu-user.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
DEMO_ARGS ?=

.PHONY: deps configure build demo test test-aarch64 test-armhf clean

deps:
	bash tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	bash tools/demo.sh $(BUILD) $(DEMO_ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The segmentation engine, its backends and API (and every other AArch64
# deliverable's tests) as AArch64 with the real NEON intrinsics.
test-aarch64:
	JOBS=$(JOBS) bash tools/cross-test.sh aarch64 $(BUILD)-aarch64

# The camera tuning libraries as ARMv7 Thumb-2.
test-armhf:
	JOBS=$(JOBS) bash tools/cross-test.sh armhf $(BUILD)-armhf

clean:
	rm -rf build build-asan build-aarch64 build-armhf
