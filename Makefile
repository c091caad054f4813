# Two entry points on a fresh Debian 12 machine: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# Ninja starts each source as soon as what it includes exists and builds the
# sanitizer trees' test programs side by side; the make generator builds a
# list of targets one after the other, each waiting for the libraries it
# links. deps.sh installs ninja; without it the make generator serves.
GENERATOR  ?= $(if $(shell command -v ninja 2>/dev/null),-G Ninja)

.PHONY: all deps build build-asan build-tsan run test test-normal test-unit test-asan test-tsan clean

all: build

deps:
	@./scripts/deps.sh

# Line tables (-g1) are what a backtrace, a profile and a crash report need;
# full debug information (variables and types) would cost the daemon's
# libraries a fifth of their compile time, up to a third for the WebSocket
# server's. A session in a debugger builds CMAKE_BUILD_TYPE=Debug.
NORMAL_FLAGS = -O2 -g1 -DNDEBUG

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(NORMAL_FLAGS)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(NORMAL_FLAGS)" $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The daemon in the foreground on its simulated sensor head; Ctrl-C stops it.
# DEVICE=3D_StructLight runs the structured-light daemon that the build holds
# beside the line-laser one (brontal_3d), in a work space of its own: the two
# modes' job files differ.
DEVICE     ?=
RUN_DAEMON  = $(BUILD)/src/main/$(if $(filter 3D_StructLight,$(DEVICE)),brontal_3d,brontal)
RUN_WS      = $(BUILD)/$(if $(filter 3D_StructLight,$(DEVICE)),ws-3d,ws)

# Only what the daemon needs to run: a first `make run` compiles no test or
# benchmark.
RUN_TARGETS = $(notdir $(RUN_DAEMON)) sim_factory_calibration

run: deps $(BUILD)/CMakeCache.txt
	@case '$(DEVICE)' in ''|LineLaser|3D_StructLight) ;; \
	  *) echo "DEVICE is LineLaser (the default) or 3D_StructLight, not '$(DEVICE)'" >&2; exit 2;; esac
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS) || { \
	  echo "could not build $(RUN_TARGETS) in $(BUILD) (brontal_3d is configured with BRONTAL_TESTS=ON)" >&2; exit 2; }
	mkdir -p $(RUN_WS)
	./$(BUILD)/platform/sim/tools/sim_factory_calibration $(RUN_WS)
	BRONTAL_WS=$(CURDIR)/$(RUN_WS) ./$(RUN_DAEMON)

# The sanitizer trees are there for their reports, which name functions and
# lines: line tables (-g1) are all they need, and variable locations would
# only cost compile time.
$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
	  -DBRONTAL_SANITIZE=ON -DBRONTAL_BENCH=OFF $(CMAKE_ARGS)

# Under AddressSanitizer and UndefinedBehaviorSanitizer: the unit tests whose
# code owns buffers, parses what peers send or shares memory between threads
# (images and their pools, frames, sockets and their framing, the runtime's
# frame road, the client library). Tests of pure logic and arithmetic
# (records, tables, calibration maths) gain nothing there.
ASAN_TARGETS = vision_bitmap_test vision_bitmap_pool_test vision_seam_test vision_stage_reference_test \
  camera_gxiapi_test camera_galaxy_test camera_hub_test video_stream_test \
  rpc_sof_codec_test rpc_tcp_server_test rpc_websocket_test modbus_test core_file_server_test \
  main_http_upload_test runtime_linelaser_test runtime_parts_test sdk_test gvcp_test \
  runtime_structlight_cloud_test runtime_structlight_jobs_test sdk_structlight_test

build-asan: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target $(ASAN_TARGETS)

# CTest runs twice as many tests as there are cores, no more of those that
# hold a core than there are cores (the "cpus" resource): the tests that
# mostly wait for a time bound run beside them.
CTEST_CPUS = --resource-spec-file $(abspath $(1))/cpus.json -j $$(( 2 * $(JOBS) ))
define write_cpus
	printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": %d}]}]}\n' $(JOBS) > $(1)/cpus.json
endef

test-unit: build
	$(call write_cpus,$(BUILD))
	ctest --test-dir $(BUILD) -L unit $(call CTEST_CPUS,$(BUILD)) --output-on-failure

# Accuracy tables repeat the code paths the other unit tests already take;
# under the sanitizers they would only cost time.
test-asan: build-asan
	$(call write_cpus,$(ASAN_BUILD))
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -L unit -LE accuracy -E '_NOT_BUILT$$' $(call CTEST_CPUS,$(ASAN_BUILD)) --output-on-failure

# Under ThreadSanitizer: request threads against the running detection loop,
# structured-light shots, per-camera setters and stop() at once, the
# runtime's frame queue, weld result, detection thread and pattern shot
# between their threads, hand-eye exec against the read-outs a Modbus poll
# makes, the camera hub's calls against its frame callbacks, the video-stream
# server's listening and client threads, the JSON-RPC TCP and WebSocket
# servers' and the file-transfer server's I/O threads against their
# clients and the threads that ask for downloads, evictions and request time
# bounds, and eight host threads on one client-library connection. Any
# report fails the run.
TSAN_TARGETS = runtime_camera_test structlight_shot_test runtime_parts_test runtime_calib_test camera_hub_test video_stream_test sdk_test runtime_structlight_calibration_test \
  rpc_tcp_server_test rpc_websocket_test core_file_server_test
TSAN_TESTS   = ^(system\.runtime\.(LineLaser|StructLight)Concurrency|FrameQueueThreads|WeldResultThreads|DetectionThread[A-Za-z]*|PatternShotThreads|HandEyeThreads|CameraHub[A-Za-z]*|VideoStream[A-Za-z]*|Sdk[A-Za-z]*|StructLightCalibrationThreads|RpcTcpServer[A-Za-z]*|RpcWebSocket|FileServer[A-Za-z]*)\.

# ThreadSanitizer sees every access at -O1 as at -O2, and compiles in about
# half the time.
TSAN_FLAGS = -O1 -g1 -DNDEBUG

$(TSAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(TSAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TSAN_FLAGS)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(TSAN_FLAGS)" \
	  -DBRONTAL_TSAN=ON -DBRONTAL_BENCH=OFF $(CMAKE_ARGS)

build-tsan: deps $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)

test-tsan: build-tsan
	$(call write_cpus,$(TSAN_BUILD))
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --test-dir $(TSAN_BUILD) -R '$(TSAN_TESTS)' $(call CTEST_CPUS,$(TSAN_BUILD)) --output-on-failure --no-tests=error

test-normal: build
	$(call write_cpus,$(BUILD))
	ctest --test-dir $(BUILD) $(call CTEST_CPUS,$(BUILD)) --output-on-failure

# Every test of the normal build, then the unit tests under the sanitizers.
# Each phase runs whatever an earlier one found, so that one run reports
# every kind of failure; the run fails at the end, naming the phases that
# failed.
test:
	@failed=''; \
	$(MAKE) test-normal || failed="$$failed normal"; \
	$(MAKE) test-asan || failed="$$failed asan"; \
	$(MAKE) test-tsan || failed="$$failed tsan"; \
	if [ -n "$$failed" ]; then echo "make test: phases failed:$$failed" >&2; exit 1; fi; \
	echo "make test: phases normal, asan and tsan passed"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
