# make run   - set up, build and start the application
# make test  - set up, build and run every test
BUILD ?= build/main
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test bench clean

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

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build dist
