# Front doors: `make test`, `make play` and `make deb`. CMake does the real work underneath.
# build/ is the sysop's build directory (make build, make play, make bench); the tests build
# in build-test/ with warnings as errors, so that a later plain CMake build in build/ never
# inherits -Werror. `make test BUILD=dir` tests in dir instead.
BUILD ?= build
ifeq ($(origin BUILD),command line)
TEST_BUILD ?= $(BUILD)
else
TEST_BUILD ?= build-test
endif
DEB_BUILD ?= build-deb
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Seconds each fuzz target runs at the end of `make test` (0: none).
FUZZ_SECONDS ?= 5

.PHONY: setup build test play bench fuzz sanitize deb uninstall clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DKVARN_WERROR=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The benchmarks are built (not run) with every test run so they cannot rot. The suite and
# the fuzz stage both run; the last two lines say how each went, and a failure of either
# fails make.
test: setup
	@cmake -S . -B $(TEST_BUILD) $(CMAKE_FLAGS) -DKVARN_WERROR=ON -DKVARN_TESTS=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@cmake --build $(TEST_BUILD) --target bench -j $(JOBS)
	@bash scripts/test.sh $(TEST_BUILD) $(JOBS) $(FUZZ_SECONDS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@$(MAKE) --no-print-directory test BUILD=build-asan FUZZ_SECONDS=0 \
	  CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DKVARN_SANITIZE=ON"

fuzz: setup
	@JOBS=$(JOBS) bash scripts/fuzz.sh $${SECONDS_EACH:-600}

# Only the two programs a visit needs (and the gzipped manual pages, so that the build
# directory installs as it is), not the tests.
play: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DKVARN_WERROR=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target kvarn duskhost gzipped_docs
	@bash scripts/play.sh $(BUILD)

bench: build
	@cmake --build $(BUILD) --target bench -j $(JOBS)
	@bash bench/run.sh $(BUILD)

# The Debian package kvarn_<version>_<arch>.deb in $(DEB_BUILD)/, checked by lintian when
# it is installed.
deb: setup
	@cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DKVARN_TESTS=OFF -DKVARN_WERROR=OFF >/dev/null
	@cmake --build $(DEB_BUILD) -j $(JOBS)
	@cd $(DEB_BUILD) && cpack -G DEB >/dev/null
	@ls $(DEB_BUILD)/kvarn_*.deb
	@if command -v lintian >/dev/null 2>&1; then \
	  lintian --fail-on error $(DEB_BUILD)/kvarn_*.deb && echo "lintian: no errors"; \
	else echo "lintian not installed: the package was not checked"; fi

# Removes the files `cmake --install $(BUILD)` installed, as its install_manifest.txt lists
# them (run it as the user who installed them).
uninstall:
	@if [ ! -f $(BUILD)/install_manifest.txt ]; then \
	  echo "$(BUILD)/install_manifest.txt not found: nothing was installed from $(BUILD)"; exit 1; fi
	@while IFS= read -r file || [ -n "$$file" ]; do \
	  if [ -e "$$file" ] || [ -L "$$file" ]; then rm -f -- "$$file" && echo "removed $$file"; fi; \
	done < $(BUILD)/install_manifest.txt
	@# The package's own document directories go too once they are empty; shared ones stay.
	@sed -n 's|^\(.*/doc/kvarn\)/.*|\1|p' $(BUILD)/install_manifest.txt | sort -u | \
	while IFS= read -r dir; do \
	  if [ -d "$$dir" ]; then find "$$dir" -depth -type d -empty -delete -print | sed 's/^/removed /'; fi; \
	done

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(DEB_BUILD)
