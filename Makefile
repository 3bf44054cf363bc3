# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: run test build programs bench deps configure clean test-sanitize fuzz test-agents

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The two programs and what they read at run time (sounds, icons); the tests are `make test`'s.
programs: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target Zembrol ZembrolHookHelper zembrol_sounds zembrol_icons

# The Google Benchmark programs under bench/, into $(BUILD_DIR)/bin; `make test` builds them too
# and runs each once for a moment (label bench).
bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks

# Every end-to-end test against the agents' pinned releases (CI's) or, with AGENTS=latest, the
# npm registry's newest ones; it names the versions that ran.
AGENTS ?= pinned
test-agents: build
	scripts/test-agents.sh $(BUILD_DIR) $(AGENTS) $(JOBS)

run: programs
	@scripts/run-app.sh $(BUILD_DIR)/bin/Zembrol

clean:
	rm -rf $(BUILD_DIR)

# --- Hardening: sanitizers and fuzzing, each in its own build folder --------------------------
# Both keep assertions on (no NDEBUG).
SANITIZE_BUILD_DIR ?= build-asan
# The first report ends the process with a failure; child processes (the helper, the app)
# inherit these.
SANITIZER_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0

$(SANITIZE_BUILD_DIR)/build.ninja:
	cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" \
	  -DZEMBROL_SANITIZE=address,undefined -DZEMBROL_BUILD_BENCH=OFF

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer; the real-agent end-to-end
# tests (label e2e) stay in `make test`.
test-sanitize: deps $(SANITIZE_BUILD_DIR)/build.ninja
	cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(SANITIZE_BUILD_DIR) --output-on-failure -j $(JOBS) -LE e2e

FUZZ_BUILD_DIR ?= build-fuzz
# `make fuzz` runs each target FUZZ_RUNS times on its corpus (CI); FUZZ_SECONDS=600 runs each
# for that long instead (FUZZ_RUNS then caps nothing unless given too).
FUZZ_SECONDS ?= 0
FUZZ_RUNS ?= $(if $(filter-out 0,$(FUZZ_SECONDS)),-1,20000)

$(FUZZ_BUILD_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g" \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZEMBROL_BUILD_FUZZ=ON \
	  -DZEMBROL_BUILD_TESTS=OFF -DZEMBROL_BUILD_BENCH=OFF

fuzz: deps $(FUZZ_BUILD_DIR)/build.ninja
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzzers
	fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_RUNS) $(FUZZ_SECONDS)
