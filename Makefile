# make build | test | demo | bench   (each installs what a fresh machine lacks)
BUILD ?= build
RELEASE ?= build-release
JOBS ?= $(shell nproc)
# ccache, when the machine has it, makes rebuilds in several work trees cheap.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build test demo bench fuzz clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVL_SANITIZE=ON $(LAUNCHER)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

# MQTT=1 also starts a local mosquitto and the lab's MQTT bridge.
demo: build
	MQTT=$(MQTT) examples/demo.sh $(BUILD)

bench: deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVL_TESTS=OFF $(LAUNCHER)
	cmake --build $(RELEASE) -j $(JOBS)
	bench/run.sh $(RELEASE)

# Coverage-guided fuzzing of the parsers with libFuzzer (clang).
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQVL_SANITIZE=ON -DQVL_FUZZ=ON -DQVL_TESTS=OFF -DQVL_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)
	@echo "fuzz targets are in build-fuzz/bin (run one with its corpus directory from tests/fuzz/corpus)"

clean:
	rm -rf $(BUILD) $(RELEASE) build-fuzz
