# Set-up, build and test on a Debian machine. `make play` and `make test`
# install what is missing, configure, build and run.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

# What each command needs: the demo alone, then the player, then the tests.
DEMO_PACKAGES := cmake g++ make pkg-config libsdl2-dev
BUILD_PACKAGES := $(DEMO_PACKAGES) libsndfile1-dev libcli11-dev nlohmann-json3-dev
# The web build: emscripten, whose JavaScript tools need Debian's acorn.
WEB_PACKAGES := cmake make emscripten node-acorn
# The web tests also drive a headless browser over a WebSocket.
TEST_PACKAGES := $(BUILD_PACKAGES) libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev \
  clang libclang-rt-14-dev tmux pulseaudio pulseaudio-utils stress-ng \
  emscripten node-acorn node-ws node-typescript chromium

# The demo and what it links: no player, no tests (tests/play_configure.cmake
# checks that this configure needs no other package).
PLAY_FLAGS := -DMIRELO_DEMO=ON -DMIRELO_DEVICE=ON -DMIRELO_PLAYER=OFF -DMIRELO_TESTS=OFF \
  -DMIRELO_BENCH=OFF -DMIRELO_FUZZ=OFF
# The library, the demo and the player: what `make install` installs.
INSTALL_FLAGS := -DMIRELO_DEMO=ON -DMIRELO_PLAYER=ON -DMIRELO_TESTS=OFF -DMIRELO_BENCH=OFF \
  -DMIRELO_FUZZ=OFF
# Everything the tests build.
TEST_FLAGS := -DMIRELO_DEVICE=ON -DMIRELO_DEMO=ON -DMIRELO_PLAYER=ON -DMIRELO_TESTS=ON \
  -DMIRELO_FUZZ=OFF -DMIRELO_WERROR=ON

# The library in WebAssembly, the JavaScript package and the player page,
# in build-web/web (see web/README.md). Nothing else builds there.
WEB_FLAGS := -DMIRELO_WEB=ON -DMIRELO_DEVICE=OFF -DMIRELO_DEMO=OFF -DMIRELO_PLAYER=OFF \
  -DMIRELO_TESTS=OFF -DMIRELO_BENCH=OFF -DMIRELO_FUZZ=OFF -DMIRELO_WERROR=ON

# Seconds of live fuzzing per target: `make fuzz SECONDS=N`.
SECONDS ?= 600
# The fuzz targets, one per fuzz/NAME_fuzz.cpp.
FUZZ_TARGETS := $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))

.PHONY: all deps demo-deps test-deps web-deps web web-build web-serve test-web configure build \
  play demo.wav test test-release \
  test-asan test-tsan test-clang test-fuzz fuzz fuzz-build fuzz-corpus golden soak bench \
  bench-peers install clean

all: build

deps:
	@sh tools/install-deps.sh $(BUILD_PACKAGES)

demo-deps:
	@sh tools/install-deps.sh $(DEMO_PACKAGES)

test-deps:
	@sh tools/install-deps.sh $(TEST_PACKAGES)

web-deps:
	@sh tools/install-deps.sh $(WEB_PACKAGES)

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(INSTALL_FLAGS) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# Plays the demo on the default audio output until a key is pressed. The
# demo's texts go to standard output; of standard error, where ALSA lists
# every device it fails to open on a machine without sound, only the demo's
# own lines are shown.
play: demo-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(PLAY_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS) --target mirelo_demo
	@$(BUILD)/demo/mirelo_demo 2>$(BUILD)/demo-stderr.txt || { status=$$?; \
	  grep '^mirelo_demo:' $(BUILD)/demo-stderr.txt >&2; \
	  echo "no audio device here; hear it anyway with: make demo.wav (renders the demo song to demo.wav)"; \
	  exit $$status; }

# Emscripten's tools find Debian's acorn through NODE_PATH.
web web-build web-serve test-web: export NODE_PATH := /usr/share/nodejs$(if $(NODE_PATH),:$(NODE_PATH))

web: web-deps web-build

web-build:
	emcmake cmake -S . -B build-web -DCMAKE_BUILD_TYPE=Release $(WEB_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-web -j$(JOBS)

# The player page on http://127.0.0.1:8000/ (PORT=N for another port).
PORT ?= 8000
web-serve: web
	node build-web/web/serve.mjs build-web/web $(PORT)

# The demo song rendered to demo.wav by the mirelo player, no device needed.
demo.wav: build
	$(BUILD)/player/mirelo --render demo.wav $(BUILD)/demo/mirelo_demo.xm

# Release build with warnings as errors, then the address/undefined and the
# thread sanitizer builds: every test must pass in the first two, and every
# test that starts threads in the third; each replays the fuzz inputs through
# the fuzz targets (ctest fuzz_replay_NAME, the call sequences alone under
# the thread sanitizer). Then the
# golden renders of a clang build, and libFuzzer's replay of the same inputs.
# Nothing here fuzzes live: the same tree always gives the same result.
test: test-deps
	$(MAKE) test-release test-web test-asan test-tsan test-clang test-fuzz

# The benchmarks are built here too (warning-free, as everything) but never run.
test-release:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(TEST_FLAGS) -DMIRELO_BENCH=ON
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# The WebAssembly build against the native player of test-release's build
# (every corpus module and the demo song, bit for bit) and the player page
# in headless Chromium; its screenshot is left in build-web/web/tests.
test-web:
	@if command -v emcc >/dev/null && command -v chromium >/dev/null; then \
	  $(MAKE) --no-print-directory web-build && \
	  ctest --test-dir build-web --output-on-failure -j$(JOBS); \
	else \
	  echo "web tests skipped: emscripten and chromium are not installed (make test-deps installs them)"; \
	fi

test-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug $(TEST_FLAGS) -DMIRELO_SANITIZE=address,undefined
	cmake --build build-asan -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j$(JOBS)

test-tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TEST_FLAGS) -DMIRELO_SANITIZE=thread
	cmake --build build-tsan -j$(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j$(JOBS)

# The design rests on exact float roundings: a clang build must give the
# recorded golden hashes, on every mixer path, as the GCC build does.
test-clang:
	CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release $(TEST_FLAGS)
	cmake --build build-clang -j$(JOBS) --target golden_test
	SDL_AUDIODRIVER=dummy build-clang/tests/golden_test --gtest_brief=1

# Prints the golden-render hashes (tests/golden_test.cpp) as the lines of its
# table kRecorded, marking every fixture whose hash changed and whether the
# player's trace changed too, and rewrites the committed traces
# tests/golden/NAME.trace: `git diff tests/golden` shows what the player does
# differently. GOLDEN_TRACES=dir also writes each fixture's whole per-tick
# trace and its module to dir.
golden: test-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(TEST_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS) --target golden_test
	@MIRELO_GOLDEN_PRINT=1 MIRELO_GOLDEN_WRITE=1 \
	  $(if $(GOLDEN_TRACES),MIRELO_GOLDEN_TRACES=$(GOLDEN_TRACES)) \
	  $(BUILD)/tests/golden_test --gtest_filter='Fixtures/Golden.Render*:Sound/GoldenSound.*' --gtest_brief=1 | \
	  grep '^    {'

# The libFuzzer targets (clang, address and undefined sanitizers) and their
# seeds, generated into build-fuzz/fuzz/seeds/NAME (real modules from
# MIRELO_CORPUS_DIR in build-fuzz/fuzz/real/NAME). What live fuzzing finds
# goes to build-fuzz/fuzz/found/NAME, findings to build-fuzz/fuzz/findings.
fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMIRELO_WERROR=ON -DMIRELO_FUZZ=ON -DMIRELO_TESTS=OFF -DMIRELO_DEMO=OFF \
	  -DMIRELO_PLAYER=OFF -DMIRELO_DEVICE=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j$(JOBS)
	mkdir -p build-fuzz/fuzz/findings

# A slow input (-timeout), an allocation the file cannot justify
# (-malloc_limit_mb) and a leak count as findings like a crash.
FUZZ_OPTIONS = -timeout=10 -malloc_limit_mb=512 -rss_limit_mb=2048 \
  -artifact_prefix=build-fuzz/fuzz/findings/$$t- $$([ -f fuzz/$$t.dict ] && echo -dict=fuzz/$$t.dict)
# The folders of target $t that exist: its seeds, its real modules, its
# saved corpus.
FUZZ_INPUTS = $$(for d in build-fuzz/fuzz/seeds/$$t build-fuzz/fuzz/real/$$t fuzz/corpus/$$t; do \
  [ -d $$d ] && echo $$d; done)

# libFuzzer runs every input once (-runs=0) and stops: deterministic.
test-fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  echo "libFuzzer replay: $$t"; \
	  build-fuzz/fuzz/$${t}_fuzz $(FUZZ_OPTIONS) -runs=0 $(FUZZ_INPUTS) || exit 1; \
	done

# Live fuzzing, SECONDS per target on WORKERS processes; FUZZ_TARGETS=NAME
# picks one. libFuzzer's fork mode runs the workers and starts a new one for
# each that ends on a finding: a slow input (saved to findings like the
# rest) does not end the others, so every worker fuzzes the whole time. A
# crash still ends the run.
WORKERS ?= 4
fuzz: test-deps fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/fuzz/found/$$t; \
	  build-fuzz/fuzz/$${t}_fuzz $(FUZZ_OPTIONS) -print_final_stats=1 \
	    -fork=$(WORKERS) -ignore_timeouts=1 -ignore_ooms=1 -ignore_crashes=0 \
	    -max_total_time=$(SECONDS) build-fuzz/fuzz/found/$$t $(FUZZ_INPUTS) || exit 1; \
	done

# Grows the saved corpus fuzz/corpus/NAME of every target by SECONDS of
# fuzzing from its generated seeds, then minimises it (tools/fuzz_corpus.sh).
FUZZ_MAX_LEN ?= 4096
fuzz-corpus: test-deps fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  sh tools/fuzz_corpus.sh $$t $(SECONDS) $(FUZZ_MAX_LEN) $(FUZZ_OPTIONS) || exit 1; \
	done

# The long runs at full length (MIRELO_SOAK=1): 10,000 load/free cycles of
# every fixture, 1,000 play/stop/free cycles of two songs (also under the
# thread sanitizer), eight hours of offline audio, 10^8 mixer passes cut
# near their bounds, five minutes of playback through a PulseAudio null
# sink under CPU load on the player's CPUs and five minutes at each short
# latency with every CPU busy. make test runs a bounded slice of each but
# the last, whose margins are a few milliseconds.
soak: test-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(TEST_FLAGS)
	cmake --build $(BUILD) -j$(JOBS) --target longrun_test mixer_fpu_ramp_test player_test \
	  player_sound_test mirelo
	MIRELO_SOAK=1 $(BUILD)/tests/player_sound_test \
	  --gtest_filter='PlayerSoundTest.UnderCpuLoad*:PlayerSoundTest.AtShortLatencies*'
	MIRELO_SOAK=1 SDL_AUDIODRIVER=dummy $(BUILD)/tests/longrun_test
	MIRELO_SOAK=1 $(BUILD)/tests/mixer_fpu_ramp_test --gtest_filter='MixerNearBound.*'
	MIRELO_SOAK=1 $(BUILD)/tests/player_test --gtest_filter='PlayerTest.WavSwitchesToRf64*'
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TEST_FLAGS) -DMIRELO_SANITIZE=thread
	cmake --build build-tsan -j$(JOBS) --target longrun_test
	MIRELO_SOAK=1 SDL_AUDIODRIVER=dummy TSAN_OPTIONS=halt_on_error=1 \
	  build-tsan/tests/longrun_test --gtest_filter='Cycles.PlayStop*:FailingDevice.*'

# Benchmarks, opt-in: one table of the mixer paths and a plain scalar loop
# (ns per voice-frame), the block filler, whole-song renders, the load time
# and the player's start-up, peak memory and playback CPU and wake-ups per
# thread (the last runs 60 s beside the rest). Each figure is the median of
# BENCH_REPETITIONS runs (3). Then, where pulseaudio is installed, playback
# through a private PulseAudio null sink (tools/bench_pulse.sh): CPU and
# wake-ups of the whole process beside xmp's and openmpt123's, and how soon
# a gain change and a fade are heard at short latencies and the default.
BENCH_REPETITIONS ?= 3
BENCH_FLAGS := -DMIRELO_DEMO=ON -DMIRELO_PLAYER=ON -DMIRELO_TESTS=OFF -DMIRELO_BENCH=ON \
  -DMIRELO_FUZZ=OFF -DMIRELO_WERROR=ON
bench: test-deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release $(BENCH_FLAGS)
	cmake --build build-bench -j$(JOBS)
	build-bench/bench/mirelo_bench --benchmark_repetitions=$(BENCH_REPETITIONS)
	@sh tools/bench_pulse.sh build-bench $(PLAY_SECONDS)

# mirelo (in tracker and in designed mode), xmp and openmpt123 (Debian's
# players, installed here as timing references only) as whole processes
# pinned to one core (CPU=N, the last by default), interleaved, after the
# processor's model and the mixer path mirelo runs on it: renders of the
# corpus modules (CORPUS, the shared corpus beside the project by default)
# and of the generated songs with ratios to the faster peer and their
# geometric means, peak memory, start-up (--version, module information,
# a small render), and playback CPU and wake-ups. ROUNDS=N sets the rounds (5),
# PLAY_SECONDS=N the measured playback (20).
ROUNDS ?= 5
CORPUS ?=
bench-peers: test-deps
	@sh tools/install-deps.sh xmp openmpt123
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release $(BENCH_FLAGS)
	cmake --build build-bench -j$(JOBS)
	@sh tools/bench_peers.sh build-bench $(ROUNDS) $(CORPUS)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-clang build-bench build-fuzz build-web
