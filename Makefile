# The two front doors: `make test` and `make demo`.
PRESET ?= release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local

.PHONY: bootstrap configure build test demo install package bench format clean

bootstrap:
	bash scripts/bootstrap.sh

configure: bootstrap
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

demo: build
	bash scripts/demo.sh build/$(PRESET)/sonotrim

# Installs bin/sonotrim, share/sonotrim (dictionaries) and, with the private ONNX Runtime,
# lib/sonotrim under PREFIX (DESTDIR is honoured for staged installs).
install: build
	cmake --install build/$(PRESET) --prefix "$(PREFIX)"

# A Debian package in build/$(PRESET) (sonotrim_<version>_<arch>.deb).
package: build
	cd build/$(PRESET) && cpack -G DEB

bench: bootstrap
	cmake --preset release -DSONOTRIM_BUILD_BENCH=ON
	cmake --build --preset release -j $(JOBS)
	bash bench/run.sh build/release

format:
	find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
