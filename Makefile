# The two commands a newcomer needs: `make install` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
HOST ?= $(shell grep -m1 'TW_REGISTRY_HOST' CMakeLists.txt | sed -E 's/.*"([^"]+)".*/\1/')
VERSION := 0.1.0
OS_ARCH := linux_amd64
PLUGIN_DIR := $(HOME)/.terraform.d/plugins/$(HOST)/tidewarden/tidewarden/$(VERSION)/$(OS_ARCH)
CMAKE_FLAGS ?=

export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1

.PHONY: all setup build build-asan build-release install test test-default test-asan bench release clean docs

all: build

setup:
	@bash scripts/setup.sh

build/build.ninja:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON $(CMAKE_FLAGS)

build-release/build.ninja:
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF -DTW_STATIC_GRPC=ON $(CMAKE_FLAGS)

build: setup build/build.ninja
	cmake --build build -j $(JOBS)

build-asan: setup build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)

build-release: setup build-release/build.ninja
	cmake --build build-release -j $(JOBS)

install: build-release
	@mkdir -p "$(PLUGIN_DIR)"
	install -m 0755 build-release/src/terraform-provider-tidewarden "$(PLUGIN_DIR)/terraform-provider-tidewarden_v$(VERSION)"
	@echo "Installed $(PLUGIN_DIR)/terraform-provider-tidewarden_v$(VERSION)"

test: test-default test-asan

test-default: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build-asan && ctest --output-on-failure -j $(JOBS)

bench: build
	cmake --build build --target benchmarks -j $(JOBS)
	@for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build build-asan build-release dist
