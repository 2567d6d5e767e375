# Top-level entry points. Both install what they need when it is missing.
#   make test   The layer check (tools/check_layers.sh), then a Debug build with
#               AddressSanitizer and UBSan, then every test.
#   make run    Release build, then start yaltord.
#   make bench  Release build of the speed programs, then each of them: every
#               figure is printed beside a reference measured in the same run.
#   make install    Release build, then yaltord and YaltorUpdate for this user.
#   make uninstall  Removes what make install put in place.
#   make storm  Optimised build of the random storm, then one storm per seed:
#               make storm SEEDS="1 2 3" SECONDS=300 DEVICES=3

JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
DEBUG ?= build/debug
REL   ?= build/release
BENCH ?= build/bench

.PHONY: test check-layers run deps build-test build-run bench fuzz fuzz-run clean sync-bench install uninstall storm

deps:
	@./scripts/install-deps.sh

build-test: deps
	cmake -S . -B $(DEBUG) -DCMAKE_BUILD_TYPE=Debug -DYT_SANITIZE=ON
	cmake --build $(DEBUG) -j$(JOBS)

# No file includes a header of a folder above its own (kernel/LAYERS).
check-layers:
	./tools/check_layers.sh

test: check-layers build-test
	cd $(DEBUG) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  QT_QPA_PLATFORM=offscreen \
	  ctest --output-on-failure -j$(JOBS) --timeout 300

# Two kernels syncing on 127.0.0.1, optimised build; ARGS scales the data
# sets (e.g. ARGS="--files 10000 --large-mib 64").
sync-bench: deps
	cmake -S . -B $(REL) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYT_BENCH=ON
	cmake --build $(REL) --target two_kernels_sync -j$(JOBS)
	$(REL)/bench/two_kernels_sync $(ARGS)

# Only the two programs that run: the tests are built by `make test`.
# Seeded random storms over kernels in separate processes, one after another:
# each prints PASS, or the faults found and the steps that replay them.
# STORM_ARGS holds the options of yt_storm (--ops, --faults, --modes,
# --max-kib, ...; see its --help), every operation and fault by default;
# STORM_BUILD picks the build folder (build/debug for a sanitized kernel).
SEEDS       ?= 1 2 3
STORM_ARGS  ?= --ops all --faults all
SECONDS     ?= 300
DEVICES     ?= 3
STORM_BUILD ?= build/storm
STORM_TYPE  ?= RelWithDebInfo
storm: deps
	@if [ ! -f $(STORM_BUILD)/CMakeCache.txt ]; then \
	  cmake -S . -B $(STORM_BUILD) -DCMAKE_BUILD_TYPE=$(STORM_TYPE) -DYT_DESKTOP=OFF; \
	fi
	cmake --build $(STORM_BUILD) --target yt_storm -j$(JOBS)
	@failed=""; \
	for s in $(SEEDS); do \
	  echo "== storm seed $$s"; \
	  $(STORM_BUILD)/kernel/storm/yt_storm --seed $$s --seconds $(SECONDS) \
	    --devices $(DEVICES) $(STORM_ARGS) || failed="$$failed $$s"; \
	done; \
	if [ -n "$$failed" ]; then echo "storm seeds that failed:$$failed"; exit 1; fi

build-run: deps
	cmake -S . -B $(REL) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(REL) -j$(JOBS) --target yaltord YaltorUpdate

run: build-run
	@if [ -x $(REL)/desktop/app/yaltord ]; then \
	  exec $(REL)/desktop/app/yaltord $(ARGS); \
	else \
	  echo "yaltord is not built yet: the desktop application has not landed"; \
	  exit 1; \
	fi

# Per user: the programs under $(PREFIX)/bin (~/.local/bin), the menu entry
# under $$XDG_DATA_HOME/applications and the icon under its icons/hicolor
# (~/.local/share). Uninstall keeps the data folder, the settings and the
# sync folders.
PREFIX ?= $(HOME)/.local
# The build is make run's: the same folder, configured by the same lines.
install: build-run
	PREFIX="$(PREFIX)" ./scripts/install.sh install $(REL)/desktop/app/yaltord $(REL)/updater/YaltorUpdate

uninstall:
	PREFIX="$(PREFIX)" ./scripts/install.sh uninstall

# The figures need the machine to themselves: a loaded machine measures less.
bench: deps
	cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DYT_BENCH=ON -DYT_DESKTOP=OFF
	cmake --build $(BENCH) -j$(JOBS) --target speed_programs
	@for p in $(BENCH)/bench/*_speed; do \
	  echo "== $$(basename $$p)"; \
	  $$p || exit 1; \
	done

# Only the fuzz programs, optimised, with every sanitizer finding fatal.
fuzz: deps
	cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYT_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DYT_DESKTOP=OFF
	cmake --build build/fuzz --target fuzz_targets -j$(JOBS)

# Runs every fuzz target for FUZZ_SECONDS, each to the end even when another
# found something; new inputs go to a scratch folder, never into the
# checked-in seeds, and what a target finds goes to build/fuzz/artifacts.
# An allocation of FUZZ_MALLOC_MB or more, or an input taking longer than
# FUZZ_TIMEOUT seconds, counts as a finding.
FUZZ_SECONDS ?= 60
FUZZ_MALLOC_MB ?= 32
FUZZ_TIMEOUT ?= 10
fuzz-run: fuzz
	@failed=""; \
	for f in build/fuzz/fuzz/*_fuzz; do \
	  n=$$(basename $$f _fuzz); \
	  mkdir -p build/fuzz/work/$$n build/fuzz/artifacts/$$n; \
	  echo "== $$n"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -malloc_limit_mb=$(FUZZ_MALLOC_MB) \
	    -rss_limit_mb=4096 -timeout=$(FUZZ_TIMEOUT) \
	    -artifact_prefix=build/fuzz/artifacts/$$n/ -print_final_stats=1 \
	    build/fuzz/work/$$n fuzz/corpus/$$n || failed="$$failed $$n"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz targets with findings:$$failed"; exit 1; fi

clean:
	rm -rf build
