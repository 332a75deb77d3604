# make run: build everything and start the program.  make test: build everything and run every test.
# make fuzz: every fuzz target of fuzz/ for FUZZ_SECONDS each (10 minutes by default), JOBS at a time.
# Tests, benchmarks and fuzz targets run in a private network namespace with only loopback
# (scripts/netns.sh); installing packages and building stay outside it.
BUILD ?= build
JOBS ?= $(shell nproc)
export CCACHE_DIR ?= $(HOME)/.cache/quorvane-ccache
# Paths inside the tree are hashed relative to it, so every clone shares one cache.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
export CCACHE_MAXSIZE ?= 20G

.PHONY: all deps configure build run test bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)

test: build
	@bash scripts/test.sh $(BUILD)

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target bench_all
	@bash scripts/netns.sh bash scripts/bench.sh $(BUILD)

FUZZ_SECONDS ?= 600
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_PARALLEL=$(JOBS) bash scripts/netns.sh bash scripts/test-fuzz.sh $(BUILD)

clean:
	rm -rf $(BUILD)
