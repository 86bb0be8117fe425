# The two front doors: `make test` and `make demo`.
PRESET ?= release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Seconds each fuzz target runs in `make fuzz`; FUZZ_JOBS targets run at once.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1

.PHONY: bootstrap configure build test sanitize fuzz demo bench format clean

bootstrap:
	bash scripts/bootstrap.sh

configure: bootstrap
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

# The whole test suite built and run with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: bootstrap
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) and runs each on its corpus.
fuzz: bootstrap
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/run_fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

demo: build
	bash scripts/demo.sh build/$(PRESET)/sonotrim

bench: bootstrap
	cmake --preset release -DSONOTRIM_BUILD_BENCH=ON
	cmake --build --preset release -j $(JOBS)
	bash bench/run.sh build/release

format:
	find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
