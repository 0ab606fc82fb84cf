# Vantrel: the two commands that matter are `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run install install-build uninstall asan asan-build tsan tsan-build fuzz fuzz-build fuzz-configure bench format format-check clean

all: build

deps:
	@bash scripts/setup-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@$(MAKE) --no-print-directory format-check
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600

run: build
	@bash scripts/run-main $(BUILD)

# `sudo make install` builds what is installed in a tree of its own, configured as an installed
# build (no development switches, built for release; the install strips it), and puts it below PREFIX
# (scripts/install-system says what and where); `make install DESTDIR=...` stages it for a package.
# `sudo make uninstall` removes it all. Root never builds in a user's clone: run as root, the build
# (and the page's npm packages, fetched by scripts/setup-deps) runs as the clone's owner, the user
# sudo names, and only the install itself runs as root; after `make install-build` run as that user
# it only installs, with no network.
PREFIX ?= /usr/local
DESTDIR ?=
INSTALL_BUILD ?= build-install
# A user's install build lets warnings through (their compiler may warn where none has before); CI
# builds the same configuration with INSTALL_WERROR=ON.
INSTALL_WERROR ?= OFF
TREE_OWNER := $(shell stat -c %U .)
install-build: deps
	@cmake -S . -B $(INSTALL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_DEVELOPMENT_BUILD=OFF \
	  -DVANTREL_BENCH=OFF -DVANTREL_WERROR=$(INSTALL_WERROR) -DVANTREL_LLD=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(INSTALL_BUILD) -j $(JOBS) --target vantrel-installed $(if $(LOAD),-- -l $(LOAD))
install:
	@if [ "$$(id -u)" = 0 ] && [ "$(TREE_OWNER)" != root ]; then \
	  bash scripts/setup-deps && \
	  runuser -u "$(TREE_OWNER)" -- $(MAKE) --no-print-directory install-build PREFIX="$(PREFIX)" \
	    INSTALL_BUILD="$(INSTALL_BUILD)" INSTALL_WERROR="$(INSTALL_WERROR)" JOBS="$(JOBS)" \
	    CMAKE_FLAGS="$(CMAKE_FLAGS)" || \
	  { echo "vantrel: the build as $(TREE_OWNER) failed; run make install-build as $(TREE_OWNER), then sudo make install" >&2; exit 1; }; \
	else $(MAKE) --no-print-directory install-build; fi
	@PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" bash scripts/install-system install $(INSTALL_BUILD)
uninstall:
	@PREFIX="$(PREFIX)" bash scripts/install-system uninstall

# The sanitizer and fuzz trees keep line tables only, compressed, so that they fit beside the main
# one; their programs pack their relative relocations (the coverage tables of the clang tree are
# pointers, a fifth of each program as plain relocations). A finding fails the run (see
# cmake/VantrelTargets.cmake for the options every test gets).
SAN_LINK = -Wl,--compress-debug-sections=zlib -Wl,-z,pack-relative-relocs
# SAN_SHARED=ON links the sanitizer and fuzz trees' own libraries as shared ones, so that their test
# programs do not each hold a copy of the daemon's code: CI's unoptimised clang tree takes 6 GB that
# way instead of 20, its TSan tree 1 GB instead of 4 (cmake/VantrelTargets.cmake). By default they
# are static, as every other tree.
SAN_SHARED ?= OFF
SAN_CMAKE = -G Ninja -DVANTREL_BENCH=OFF -DVANTREL_SHARED_LIBS=$(SAN_SHARED) \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS="$(SAN_LINK)" -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_LINK)"
# With LOAD set, the sanitizer builds and the install build start no compile while the load average
# is above it (CI builds them beside other work).
LOAD ?=
san_build = cmake --build $(1) -j $(JOBS) $(2) $(if $(LOAD),-- -l $(LOAD))
# ctest's selection of the sanitizer runs (for example ASAN_CTEST="-L process"); every test when empty.
ASAN_CTEST ?=
# The names of the tests ctest would run in tree $(1) with selection $(2), which are their targets.
ctest_targets = $$(cd $(1) && ctest -N $(2) | sed -n 's/^ *Test *\#[0-9]*: //p')

asan: asan-build
	@cd build-asan && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 900 $(ASAN_CTEST)
asan-build: deps
	@cmake -S . -B build-asan $(SAN_CMAKE) -DVANTREL_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@$(call san_build,build-asan,$(if $(ASAN_CTEST),--target $(call ctest_targets,build-asan,$(ASAN_CTEST))))

# Only the tests labelled tsan (and what they start) are built and run.
tsan: tsan-build
	@cd build-tsan && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 900 -L tsan
tsan-build: deps
	@cmake -S . -B build-tsan $(SAN_CMAKE) -DVANTREL_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@$(call san_build,build-tsan,--target $(call ctest_targets,build-tsan,-L tsan))

# The whole tree with clang 19 (warnings as errors), instrumented for libFuzzer, ASan and UBSan; then
# every fuzz target over its seeds and for FUZZ_SECONDS (20 by default). The tree's tests run under
# ASan and UBSan too (cd build-fuzz && ctest).
fuzz: fuzz-build
	@bash scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)
# FUZZ_TARGETS builds those targets of the tree only (CI's default run: scripts/sanitizer-selection).
FUZZ_TARGETS ?=
# How far the clang tree is optimised. A fuzzing run of hours wants -O2; CI, which runs the tree's
# tests and fuzzes each target for seconds, builds it with FUZZ_OPT=-O0 and SAN_SHARED=ON, in about
# two thirds of the time (ASan and UBSan find the same faults in unoptimised code; static, the
# unoptimised tree would need 20 GB).
FUZZ_OPT ?= -O2
fuzz-build: fuzz-configure
	@$(call san_build,build-fuzz,$(if $(FUZZ_TARGETS),--target $(FUZZ_TARGETS)))
fuzz-configure: deps
	@CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz $(SAN_CMAKE) -DVANTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(FUZZ_OPT) -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(FUZZ_OPT) -g1 -DNDEBUG" >/dev/null

# Benchmarks measure the optimised build, in a tree of their own, linked as the installed one is.
bench: deps
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_LLD=OFF $(CMAKE_FLAGS) >/dev/null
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
	rm -rf build build-asan build-tsan build-fuzz build-release build-install
