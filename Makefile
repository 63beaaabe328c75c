# kavrel: `make demo` runs the launcher end to end, `make check` builds and
# runs every test: the plain suite, the same suite under the address and
# undefined-behaviour sanitizers, and a few seconds of each fuzz target.
# `make fuzz` runs the fuzz targets longer. All do set-up on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build check check-sanitize demo bench fuzz \
	fuzz-build clean

all: build

setup:
	@scripts/setup

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

configure: setup $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -O $(BUILD)/ctest.log
	@$(MAKE) --no-print-directory check-sanitize
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_CHECK_SECONDS)
	@# One closing line for both suites (only reached when nothing failed).
	@total=0; skipped=0; for log in $(BUILD)/ctest.log $(SAN)/ctest.log; do \
	    t=$$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' $$log | tail -n 1); \
	    s=$$(grep -c '(Skipped)' $$log); \
	    total=$$((total + $${t:-0})); skipped=$$((skipped + $${s:-0})); \
	done; \
	echo "check: $$((total - skipped)) passed, 0 failed, $$skipped skipped"

# The whole suite again with AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer. A report fails the run even when it comes from
# a child whose status no test looks at (a worker, a peer, a process that
# outlives its test): each process writes what AddressSanitizer finds to a
# file of its own, and gcc's UndefinedBehaviorSanitizer, which writes to
# standard error whatever log_path says when it shares the process with
# AddressSanitizer, is looked for in the output of every test.
SAN := $(BUILD)/sanitize
SAN_REPORTS := $(abspath $(SAN))/reports
SAN_COMMON := halt_on_error=1:abort_on_error=1:disable_coredump=1:print_stacktrace=1
ASAN_OPTS := $(SAN_COMMON):detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_exe_name=1:log_path=$(SAN_REPORTS)/asan
UBSAN_OPTS := $(SAN_COMMON):log_path=$(SAN_REPORTS)/ubsan
check-sanitize: setup
	cmake --preset sanitize -B $(SAN) >/dev/null
	cmake --build $(SAN) -j $(JOBS)
	@rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	@rc=0; ASAN_OPTIONS=$(ASAN_OPTS) UBSAN_OPTIONS=$(UBSAN_OPTS) \
	    ctest --test-dir $(SAN) --output-on-failure -j $(JOBS) -O $(SAN)/ctest.log || rc=$$?; \
	n=0; for f in $(SAN_REPORTS)/*; do \
	    if [ -s "$$f" ]; then echo "--- $$f"; cat "$$f"; n=$$((n + 1)); \
	    elif [ -f "$$f" ]; then echo "sanitizers: $$f is empty"; fi; \
	done; \
	log=$(SAN)/Testing/Temporary/LastTest.log; \
	ub=$$(grep -c -e ': runtime error: ' -e 'ERROR: [A-Za-z]*Sanitizer' $$log 2>/dev/null); \
	ub=$${ub:-0}; \
	[ "$$ub" -eq 0 ] || grep -A8 -e ': runtime error: ' -e 'ERROR: [A-Za-z]*Sanitizer' $$log; \
	n=$$((n + ub)); \
	if [ "$$n" -ne 0 ]; then echo "sanitizers: $$n report(s)" >&2; rc=1; \
	else echo "sanitizers: no reports"; fi; \
	exit $$rc

# libFuzzer targets (clang): each compares the library with a model of its
# rules on every input. The working corpus and any failing input (an
# artifact, to replay with `<target> <file>`) stay in the build tree; the
# seeds in tests/fuzz/corpus are only read.
FUZZ := $(BUILD)/fuzz
FUZZ_TARGETS := getxenv fscanrow fnstrv pidfstat
FUZZ_SECONDS ?= 60
FUZZ_CHECK_SECONDS ?= 5
fuzz-build: setup
	cmake --preset fuzz -B $(FUZZ) >/dev/null
	cmake --build $(FUZZ) --target fuzz_targets -j $(JOBS)

fuzz: fuzz-build
	@mkdir -p $(FUZZ)/artifacts
	@for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ)/corpus/$$t; \
	    log=$(FUZZ)/$$t.log; \
	    if ! UBSAN_OPTIONS=print_stacktrace=1 $(FUZZ)/tests/fuzz/$${t}_fuzz \
	        -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	        -artifact_prefix=$(abspath $(FUZZ))/artifacts/$$t- \
	        $(FUZZ)/corpus/$$t tests/fuzz/corpus/$$t >$$log 2>&1; then \
	        tail -n 60 $$log; echo "fuzz: $$t failed (log $$log)" >&2; exit 1; \
	    fi; \
	    echo "fuzz: $$t: $$(sed -n 's/^stat::number_of_executed_units: *//p' $$log)" \
	         "inputs in $(FUZZ_SECONDS) s, corpus $$(ls $(FUZZ)/corpus/$$t | wc -l)"; \
	done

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
	cmake --preset bench -B $(BENCH) >/dev/null
	cmake --build $(BENCH) -j $(JOBS) >/dev/null
	$(BENCH)/bench/kavrel_bench
