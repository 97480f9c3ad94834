# make run   - set up, build and start the application
# make test  - set up, build and run every test, then the sanitizer build's
# make fuzz  - run every fuzz harness open-ended (FUZZ_SECONDS each, default 600)
BUILD ?= build/main
JOBS ?= $(shell nproc)

SAN_BUILD ?= build/asan
FUZZ_SECONDS ?= 600
# Findings end the run; leaks are findings too.
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
          UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: setup configure build run test bench clean san-configure san-build san-test fuzz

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

# The C++ tests and the fuzz harnesses under AddressSanitizer and
# UndefinedBehaviorSanitizer, built by clang in a tree of their own.
san-configure: setup
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQV_SANITIZE=ON -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF >/dev/null

san-build: san-configure
	@$(SAN_ENV) cmake --build $(SAN_BUILD) -j $(JOBS)

san-test: san-build
	cd $(SAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600

fuzz: san-build
	@$(SAN_ENV) tools/fuzz.sh $(SAN_BUILD) $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build dist
