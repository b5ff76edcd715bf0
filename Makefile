# The two commands of the README: `make demo` and `make test`.
ARCHES := amd64 i386
BUILDS := $(addprefix build-,$(ARCHES))
TESTS := $(addprefix test-,$(ARCHES))
# A recipe that pipes its output fails when the command does.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

.PHONY: all deps build test demo deb deb-objects bench fuzz fuzz-coverage clean $(BUILDS) $(TESTS)

all: build

deps:
	@scripts/install-deps.sh

build: $(BUILDS)

# Each line a build or its tests print starts with the build's name: `make test` runs both
# builds at once.
MARK = sed -u 's/^/[$*] /'

$(BUILDS): build-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $* 2>&1 | $(MARK)

# Every processor of the machine: the test entries are many and mostly single-threaded.
TEST_JOBS ?= $(shell nproc)
$(TESTS): test-%: build-%
	ctest --preset $* --parallel $(TEST_JOBS) 2>&1 | $(MARK)

# The package test (root only) builds the packages with their own flags in a folder it keeps;
# compiled here, beside the other builds, the test itself only packages again, instead of
# compiling everything once more at the end of the run.
deb-objects: deps
	@if [ "$$(id -u)" = 0 ]; then scripts/make-deb.sh build/i386/deb build/i386/deb-build | sed -u 's/^/[deb] /'; fi
test-i386: deb-objects

# The builds and their tests side by side: while one compiles or its last long entries run,
# the other has the processors. Both run to the end even when one fails (-k), so that a
# failure in one does not hide the other's results.
test:
	@$(MAKE) --no-print-directory -k -j3 $(TESTS)

demo: build-i386
	@scripts/demo.sh build/i386

# Each fuzz harness for FUZZ_SECONDS (default 60) on its seed corpus.
FUZZ_SECONDS ?= 60
fuzz: deps
	scripts/fuzz.sh $(FUZZ_SECONDS)

# Line and branch coverage of the parsers by the seeds and the corpus `make fuzz` left.
fuzz-coverage: deps
	scripts/fuzz-coverage.sh build/fuzz/corpus

# Debian packages tarn and tarn-sim (and their -dbgsym packages), built with debhelper for
# i386, the shipped build, in build/deb.
deb: deps
	scripts/make-deb.sh build/deb

# Benchmarks of the shipped i386 build (figures only; see bench/README.md).
bench: build-i386
	bench/run_benchmarks.py build/i386

clean:
	rm -rf build
