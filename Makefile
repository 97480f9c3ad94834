# make run   - set up, build and start the application
# make test  - set up, build and run every test, then the sanitizer builds
#              (AddressSanitizer/UndefinedBehaviorSanitizer, then ThreadSanitizer)
# make fuzz  - run every fuzz harness open-ended (FUZZ_SECONDS each, default 600)
BUILD ?= build/main
JOBS ?= $(shell nproc)

SAN_BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
FUZZ_SECONDS ?= 600
# Findings end the run; leaks are findings too.
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
          UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Every report fails its test (the exit code).
TSAN_ENV = TSAN_OPTIONS=second_deadlock_stack=1

.PHONY: setup configure build run test bench clean san-configure san-build san-test tsan-configure tsan-build \
        tsan-test fuzz

setup:
	@tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quorvelin
	tools/run.sh $(BUILD)/quorvelin

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(MAKE) --no-print-directory san-test
	@$(MAKE) --no-print-directory tsan-test

# The C++ tests and the fuzz harnesses under AddressSanitizer and
# UndefinedBehaviorSanitizer, built by clang in a tree of their own.
san-configure: setup
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQV_SANITIZE=ON -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF >/dev/null

san-build: san-configure
	@$(SAN_ENV) cmake --build $(SAN_BUILD) -j $(JOBS)

san-test: san-build
	cd $(SAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600

# The threaded C++ tests under ThreadSanitizer, in a third tree that builds
# only them (and starts the normal tree's application where a test needs it).
tsan-configure: build
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQV_TSAN=ON -DQV_BUILD_BENCH=OFF -DQV_TSAN_QUORVELIN=$(abspath $(BUILD))/quorvelin >/dev/null

tsan-build: tsan-configure
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target qv_tsan_tests

tsan-test: tsan-build
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600

fuzz: san-build
	@$(SAN_ENV) tools/fuzz.sh $(SAN_BUILD) $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build dist
