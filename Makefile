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

demo: build
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD)
