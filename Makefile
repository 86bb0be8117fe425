# The two front doors: `make test` and `make demo` (`make real-models` checks the real models).
PRESET ?= release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
# Seconds each fuzz target runs in `make fuzz`; FUZZ_JOBS targets run at once.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1

.PHONY: bootstrap configure build test sanitize fuzz demo install package bench real-hub real-models real-speech format clean

bootstrap:
	bash scripts/bootstrap.sh

configure: bootstrap
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

# One clang build with ASan+UBSan (build/sanitize) holds the whole test suite and the libFuzzer
# targets: `make sanitize` runs the tests, `make fuzz` runs each target on its corpus.
sanitize: bootstrap
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

fuzz: bootstrap
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	bash scripts/run_fuzz.sh build/sanitize $(FUZZ_SECONDS) $(FUZZ_JOBS)

demo: build
	bash scripts/demo.sh build/$(PRESET)/sonotrim

# Installs bin/sonotrim, share/sonotrim (dictionaries) and, with the private ONNX Runtime,
# lib/sonotrim under PREFIX (DESTDIR is honoured for staged installs).
install: build
	cmake --install build/$(PRESET) --prefix "$(PREFIX)"

# A Debian package in build/package (sonotrim_<version>_<arch>.deb) with a stripped executable; its
# debug information stays in build/package/sonotrim.debug.
package: bootstrap
	cmake --preset package
	cmake --build --preset package -j $(JOBS)
	cd build/package && cpack -G DEB

bench: bootstrap
	cmake --preset release -DSONOTRIM_BUILD_BENCH=ON
	cmake --build --preset release -j $(JOBS)
	bash bench/run.sh build/release

# The editor's figures on voiced speech with the real recogniser (needs the model hub and the
# package index, so never part of `make test`): see bench/real_speech.sh.
real-speech: build
	bash bench/real_speech.sh build/$(PRESET)

# The real embedding models from the hub, held against their reference implementation, with task
# prefixes, speed and memory measured (needs the network; `make test` never does). One table.
real-models: bootstrap
	cmake --preset release -DSONOTRIM_BUILD_BENCH=ON
	cmake --build --preset release -j $(JOBS)
	bash bench/real_models/run.sh build/release

# The model manager against the real model hub (needs the network; never part of `make test`).
real-hub: build
	bash bench/model_manager_real_hub.sh build/$(PRESET)/sonotrim

format:
	find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
