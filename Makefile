# Vantrel: the two commands that matter are `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run asan tsan fuzz bench format format-check clean

all: build

deps:
	@bash scripts/setup-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@$(MAKE) --no-print-directory format-check
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	@bash scripts/run-main $(BUILD)

asan: deps
	@cmake -S . -B build-asan -G Ninja -DVANTREL_SANITIZE=address -DVANTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 900

tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DVANTREL_SANITIZE=thread -DVANTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) --timeout 900 -L tsan

fuzz: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DVANTREL_FUZZ=ON -DVANTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@bash scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

# Benchmarks measure the optimised build, in a tree of their own.
bench: deps
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-release -j $(JOBS)
	@bash scripts/run-benchmarks build-release

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

# Lists every tracked C++ file that clang-format would change, and fails when there is one.
format-check:
	@git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror 2>&1 | \
	  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u | \
	  { files=$$(cat); if [ -n "$$files" ]; then echo "not formatted (make format):"; echo "$$files"; exit 1; fi; }

clean:
	rm -rf build build-asan build-tsan build-fuzz build-release
