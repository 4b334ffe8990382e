# Front door: `make` builds the programs and their manual pages, `make test`
# builds and runs every test, `make demo` renders a sample animation,
# `make bench` prints figures, `make fuzz` runs the fuzz targets for a while,
# `make install` installs (PREFIX, default /usr/local, and DESTDIR as usual),
# `make package` builds the Debian package.
#
#   make test BUILD=build-asan SANITIZE=address,undefined
#   make test BUILD=build-tsan SANITIZE=thread LABEL=server
#   make install PREFIX=/usr DESTDIR=/tmp/stage

BUILD    ?= build
MAKEFLAGS += --no-print-directory
SANITIZE ?=
LABEL    ?=
CMAKEARGS ?=
PREFIX   ?=
DESTDIR  ?=
PKGBUILD ?= $(BUILD)-package
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
PROGRAMS  = zorvik_server zorvik_client zorvik_status zorvik_animate zorvik_render

FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 20

.PHONY: all deps configure test demo bench fuzz install package clean

all: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS) man

# What deps.sh checks follows the goal: the build alone needs less than the
# tests, the fuzz targets or the package.
DEPS_FOR = build
test bench: DEPS_FOR = test
fuzz: DEPS_FOR = fuzz
package: DEPS_FOR = package

deps:
	@sh scripts/deps.sh $(DEPS_FOR)

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DZORVIK_SANITIZE=$(SANITIZE) \
		$(if $(PREFIX),-DCMAKE_INSTALL_PREFIX=$(PREFIX)) $(CMAKEARGS) >/dev/null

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

install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

package: deps
	@sh scripts/package.sh $(PKGBUILD) $(JOBS)

clean:
	rm -rf $(BUILD)
