# The two everyday commands: `make test` and `make demo`.
PRESET ?= ci
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on their peers, child processes and timers, so twice as
# many run at once as there are build jobs; every test must hold up under that load anyway.
TEST_JOBS ?= $(shell echo $$((2 * $(JOBS))))

# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps configure build test bench demo asan format format-check clean

all: build

deps:
	@scripts/install-deps

configure: deps
	cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(TEST_JOBS) --timeout 300

asan:
	$(MAKE) test PRESET=asan

# The bench build preset builds the benchmark programs and what they link or start, no tests.
bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	scripts/run-bench build/bench/bench

demo: build
	scripts/demo build/$(PRESET)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Fails on any tracked source that clang-format would change.
format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

clean:
	rm -rf build
