# The two commands a newcomer needs: `make install` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1

.PHONY: all setup setup-release build build-asan build-release build-release-arm64 build-fuzz build-tsan install test test-default test-asan test-unit test-tsan test-all fuzz bench startup-order load release release-test clean docs naming

all: build

setup:
	@bash scripts/setup.sh

# What only the release needs: the arm64 cross toolchain and libraries, qemu-user, gnupg.
setup-release:
	@bash scripts/setup.sh release

build/build.ninja:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

# The sanitizer build is clang's: it compiles this tree's unoptimised, instrumented code in 60 % of
# gcc's time, and its ASan starts each program sooner. The plain build stays gcc's, as the release's.
build-asan/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON $(CMAKE_FLAGS)

# clang builds: libFuzzer targets (ASan+UBSan), and ThreadSanitizer.
build-fuzz/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_FUZZ=ON -DTW_BUILD_TESTS=OFF $(CMAKE_FLAGS)

build-tsan/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TSAN=ON $(CMAKE_FLAGS)

build-release/build.ninja:
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF -DTW_STATIC=ON $(CMAKE_FLAGS)

# linux_arm64, cross-built on an amd64 Debian machine (cmake/aarch64-linux-gnu.cmake).
build-release-arm64/build.ninja:
	cmake -S . -B build-release-arm64 -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF -DTW_STATIC=ON \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake $(CMAKE_FLAGS)

build: setup build/build.ninja
	cmake --build build -j $(JOBS)

build-asan: setup build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)

build-release: setup build-release/build.ninja
	cmake --build build-release -j $(JOBS)

build-release-arm64: setup-release build-release-arm64/build.ninja
	cmake --build build-release-arm64 -j $(JOBS) --target terraform-provider-tidewarden

# Into Terraform's implied local mirror under $HOME (host and version from the build itself),
# then prints the required_providers block and the dev_overrides alternative.
install: build-release
	@bash tools/install.sh build-release

# The plain build runs the CLI-driven tests under every Terraform CLI found, the sanitizer build
# under the newest only (TW_EVERY_TERRAFORM follows TW_SANITIZE; see cmake/terraform_clis.cmake).
test: test-default test-asan

# The benchmarks are built here too (not run), so that a change that breaks one shows at once.
# Each run writes its results as JUnit (BUILD/test-results.xml) and ends by printing the slowest
# tests and build steps, so that where the time goes stays in sight.
test-default: build
	cmake --build build -j $(JOBS) --target benchmarks apply_load
	cd build && ctest --output-on-failure -j $(JOBS) --output-junit test-results.xml; \
	  status=$$?; python3 ../scripts/test_report.py . 10; exit $$status

test-asan: build-asan
	cd build-asan && ctest --output-on-failure -j $(JOBS) --output-junit test-results.xml; \
	  status=$$?; python3 ../scripts/test_report.py . 10; exit $$status

# The inner loop: only the in-process tests (label "unit"; "process" tests start the build's
# programs, "cli" ones drive Terraform), of the plain build.
UNIT_TEST_PROGRAMS := base_test net_test framework_test proto6server_test plugin_test h2_test api_test provider_test
test-unit: setup build/build.ninja
	cmake --build build -j $(JOBS) --target $(UNIT_TEST_PROGRAMS)
	cd build && ctest --output-on-failure -j $(JOBS) -L '^unit$$'

# The tests that run threads, under ThreadSanitizer: the HTTP pool, the token cache and its single
# exchange, concurrent protocol calls and StopProvider, the stdio and shutdown paths (whose child
# provider is built with it too), the transport's I/O thread and its handler threads, the
# transport and the provider under a stranger's connect flood. Every report, the children's
# included, is written under build-tsan/tsan-reports; any file there fails the run. Reports inside Debian's uninstrumented
# gRPC (the tests' client) and OpenSSL are suppressed in tests/tsan.supp, each with its reason.
TSAN_TARGETS := net_test proto6server_test plugin_test plugin_process_test api_test provider_test h2_test terraform-provider-tidewarden tidewarden-sandbox
TSAN_TESTS := ^(HttpTest|ClientTest|ClientPolicyTest|DataSourcesTest|ServerTest|CancellationTest|ServeStdioTest|ServeShutdownTest|StdioQueueTest|Transport/H2ServerTest|ServerAdmissionTest|ConnectFloodTest)\.|^HostilePeerTest\.(ConnectFloods|HandshakesUnderWay|ConnectionsDropped)
test-tsan: setup build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	rm -rf build-tsan/tsan-reports && mkdir -p build-tsan/tsan-reports
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp log_path=$(CURDIR)/build-tsan/tsan-reports/report second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'
	@if [ -n "$$(ls -A build-tsan/tsan-reports)" ]; then \
	  cat build-tsan/tsan-reports/*; echo "test-tsan: ThreadSanitizer reports above" >&2; exit 1; fi
	@echo "test-tsan: no ThreadSanitizer reports"

test-all: test test-tsan

# Each fuzz target (or those FUZZ_TARGETS names) for FUZZ_SECONDS, starting from its corpus in
# fuzz/corpus (new inputs go to build-fuzz/corpus, crashes to build-fuzz/crashes).
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=
build-fuzz: setup build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

fuzz: build-fuzz
	FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Our own benchmarks, then the release binary beside the Go reference provider (bench/README.md).
bench: build build-release
	cmake --build build --target benchmarks -j $(JOBS)
	@for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true
	@bash scripts/bench_reference.sh build-release

# Profiles a start and a Terraform session under valgrind and rewrites src/startup-order.txt,
# the function order of the release link (bench/README.md). Needs valgrind and terraform.
startup-order: build-release
	cmake --build build-release --target terraform-provider-tidewarden-symbols -j $(JOBS)
	python3 scripts/startup_order.py --provider build-release/src/terraform-provider-tidewarden-symbols \
	  --sandbox build-release/sandbox/tidewarden-sandbox --out src/startup-order.txt
	cmake --build build-release -j $(JOBS)

# terraform apply -parallelism=50 over 500 projects and 500 tokens against the sandbox: time,
# token exchanges and connections per provider process, peak RSS. Takes minutes.
load: build
	cmake --build build --target apply_load -j $(JOBS)
	TW_BINARY_DIR=$(CURDIR)/build build/bench/apply_load

# dist/: the linux_amd64 and linux_arm64 zips (executable, LICENSE, THIRD_PARTY_NOTICES), a
# CycloneDX bill of materials per platform, the manifest and SHA256SUMS over them, as the Registry
# and filesystem mirrors take them; SHA256SUMS.sig too when GPG_FINGERPRINT names a key of the
# caller's keyring (README.md, Releasing). The installed packages are recorded before the builds
# begin: one that changes while they run fails the release.
release:
	@JOBS=$(JOBS) bash scripts/release_build.sh dist build-release build-release-arm64

# The release set's own checks (both executables static and of the right machine, checksums, the
# signature against a throwaway key, `terraform providers lock` and `init` from a packed mirror,
# plan and apply from a root that holds nothing but the executable; the notices and bills of
# materials against what was linked, each bill valid CycloneDX; with GPG_FINGERPRINT, the set's
# own signature), then CLI scenarios with the arm64 executable under qemu-user, then the whole set
# built again in other folders (build-repro/) and compared byte for byte. Not part of `make test`:
# four more full builds and emulation. The function order is checked too: the link skips stale
# names without a word.
STARTUP_ORDER_MAX_SKIPPED ?= 0.05
release-test: release build/build.ninja
	cmake --build build-release --target terraform-provider-tidewarden-symbols -j $(JOBS)
	python3 scripts/startup_order_check.py src/startup-order.txt \
	  build-release/src/terraform-provider-tidewarden-symbols $(STARTUP_ORDER_MAX_SKIPPED)
	cmake --build build --target kit_test e2e_test terraform-provider-tidewarden tidewarden-sandbox -j $(JOBS)
	@JOBS=$(JOBS) bash scripts/release_test.sh build dist

# Rewrites docs/ from the provider's schema, templates/ and examples/.
docs: setup build/build.ninja
	cmake --build build --target tw-docgen -j $(JOBS)
	build/tools/tw-docgen --examples examples --templates templates --out docs

# The naming rule (.clang-tidy) over every floor that follows it (src/provider and the tests keep
# their own names). The builds with tests compile a folder's files together, so their compile
# database names only the joined files: the check has a build folder of its own, configured file
# by file, of which only the generated messages are built. Minutes long: run by hand, not by
# `make test`.
NAMING_DIRS := src/base src/net src/plugin src/framework src/proto6server src/providerserver sandbox tools
build-naming/build.ninja:
	cmake -S . -B build-naming -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_UNITY=OFF $(CMAKE_FLAGS)

naming: setup build-naming/build.ninja
	cmake --build build-naming -j $(JOBS) --target tw_proto tw_proto_grpc
	run-clang-tidy -quiet -j $(JOBS) -p build-naming \
	  -header-filter='$(CURDIR)/(src/(base|net|plugin|framework|proto6server|providerserver)|sandbox|tools)/' \
	  $(foreach d,$(NAMING_DIRS),'$(CURDIR)/$(d)/.*\.cpp$$')

clean:
	rm -rf build build-asan build-release build-release-arm64 build-fuzz build-tsan build-naming build-repro dist
