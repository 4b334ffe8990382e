# Front door: `make` builds the programs, `make test` builds and runs every
# test, `make demo` renders a sample animation, `make bench` prints figures,
# `make fuzz` runs the fuzz targets for a while.
#
#   make test BUILD=build-asan SANITIZE=address,undefined
#   make test BUILD=build-tsan SANITIZE=thread LABEL=server

BUILD    ?= build
MAKEFLAGS += --no-print-directory
SANITIZE ?=
LABEL    ?=
CMAKEARGS ?=
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
PROGRAMS  = zorvik_server zorvik_client zorvik_status zorvik_animate

FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 20

.PHONY: all deps configure test demo bench fuzz clean

all: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

deps:
	@sh scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DZORVIK_SANITIZE=$(SANITIZE) $(CMAKEARGS) >/dev/null

test: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(if $(LABEL),-L $(LABEL))

demo: all
	@sh scripts/demo.sh $(BUILD)

bench: configure
	cmake --build $(BUILD) -j $(JOBS)
	@sh scripts/bench.sh $(BUILD)

# Each fuzz target for FUZZ_SECONDS under ASan+UBSan, built with clang.
fuzz: deps
	@sh scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(BUILD)
