# kavrel: `make demo` runs the launcher end to end, `make check` builds and
# runs every test. Both do all set-up on a fresh machine first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build check demo bench fuzz clean

all: build

setup:
	@scripts/setup

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

configure: setup $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The demo build puts the launcher's pid file inside the build tree, so the
# demo runs as any user and never touches /var/run.
DEMO := $(BUILD)/demo
demo: setup
	cmake -S . -B $(DEMO) -DKAVREL_TESTS=OFF \
	    -DKAVREL_PIDFILE=$(abspath $(DEMO))/run/kavreld.pid >/dev/null
	cmake --build $(DEMO) -j $(JOBS) >/dev/null
	scripts/demo $(DEMO)

clean:
	rm -rf $(BUILD)

# Benchmarks: each function against the C library's peer, in one run.
BENCH := $(BUILD)/bench
bench: setup
	cmake --preset bench >/dev/null
	cmake --build $(BENCH) -j $(JOBS) >/dev/null
	$(BENCH)/bench/kavrel_bench
