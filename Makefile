# Front doors: `make test` and `make play`. CMake does the real work underneath.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVARN_WERROR=ON
# Seconds each fuzz target runs at the end of `make test` (0: none).
FUZZ_SECONDS ?= 5

.PHONY: setup build test play bench fuzz sanitize clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The benchmarks are built (not run) with every test run so they cannot rot.
test: build
	@cmake --build $(BUILD) --target bench -j $(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@if [ "$(FUZZ_SECONDS)" != 0 ]; then bash scripts/fuzz.sh $(FUZZ_SECONDS); fi

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@$(MAKE) --no-print-directory test BUILD=build-asan FUZZ_SECONDS=0 \
	  CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DKVARN_WERROR=ON -DKVARN_SANITIZE=ON"

fuzz: setup
	@bash scripts/fuzz.sh $${SECONDS_EACH:-600}

play: build
	@bash scripts/play.sh $(BUILD)

bench: build
	@cmake --build $(BUILD) --target bench -j $(JOBS)
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
