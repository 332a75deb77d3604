# make run: build everything and start the program.  make test: build everything and run every test.
# make bench: every benchmark, each figure beside its reference; make bench-soak: memory through
# an hour of scripted use (see below).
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

.PHONY: all deps configure build run test bench bench-soak fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

# The package check runs again for a build folder only when its list changed since it last passed
# there (its query cost a tenth of a second on each `make run`); `make deps` always runs it.
DEPS_STAMP = $(BUILD)/.deps-installed
$(DEPS_STAMP): scripts/install-deps.sh
	@bash scripts/install-deps.sh
	@mkdir -p $(BUILD) && touch $@

# A configured folder is left to the build, which runs CMake again itself when a listed file changed
# (configuring again every time cost a second on each `make run`).
configure: $(DEPS_STAMP)
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The build's output goes to a log, shown when the build fails; a build that takes a while (over
# RUN_BUILD_NOTICE_S seconds) says so; the build's end is seen within a hundredth of a second (tail
# watches its process). The configured folder is a Ninja one (configure), so ninja runs it without
# CMake's driver in front (a tenth of a second on a build with nothing to do).
RUN_BUILD_NOTICE_S = 5
run: configure
	@log=$(BUILD)/make-run-build.log; ninja -C $(BUILD) -j $(JOBS) >"$$log" 2>&1 & pid=$$!; \
	 timeout $(RUN_BUILD_NOTICE_S) tail --pid=$$pid -s 0.01 -f /dev/null || \
	   echo "run: building (a first build takes several minutes; progress in $$log)"; \
	 wait $$pid || { tail -n 40 "$$log"; exit 1; }
	@bash scripts/run.sh $(BUILD)

test: build
	@bash scripts/test.sh $(BUILD)

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target bench_all
	@bash scripts/netns.sh bash scripts/bench.sh $(BUILD)

# make bench-soak: the desktop program's memory through SOAK_MINUTES of scripted use (tabs opened,
# typed into and closed, views visited), printed at the start and every SOAK_EVERY minutes.
SOAK_MINUTES ?= 60
SOAK_EVERY ?= 10
bench-soak: build
	@QV_BENCH_SOAK_MINUTES=$(SOAK_MINUTES) QV_BENCH_SOAK_EVERY_MINUTES=$(SOAK_EVERY) \
	  bash scripts/netns.sh $(BUILD)/bench_shell_memory

FUZZ_SECONDS ?= 600
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_PARALLEL=$(JOBS) bash scripts/netns.sh bash scripts/test-fuzz.sh $(BUILD)

clean:
	rm -rf $(BUILD)
