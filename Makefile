# Quillmere: the README's two commands are `make run` and `make test`.
SHELL := /bin/bash
BUILD_DIR ?= build
# Engine, native tests and fuzz targets built by clang with ASan + UBSan.
SAN_DIR ?= build-san
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 20
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages needed to build, run and test.
APT_PACKAGES := build-essential cmake pkg-config ca-certificates \
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev \
  zlib1g-dev libbz2-dev libzstd-dev libbrotli-dev libcli11-dev \
  libgtest-dev libgmock-dev libglib2.0-bin curl \
  xvfb xauth xdotool imagemagick x11-utils openbox fonts-wqy-microhei \
  zip unzip python3 desktop-file-utils chromium \
  wine wine64 gcc-mingw-w64-x86-64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
  libz-mingw-w64-dev autoconf automake libtool dpkg-dev \
  clang libclang-rt-14-dev \
  libsodium-dev openssl

WINDOWS_BUILD_DIR ?= build-windows

.PHONY: all deps apt-deps node-deps page-deps build build-san run run-signed test test-native test-san test-page test-e2e fuzz bench clean \
  windows test-windows

all: build

deps: apt-deps node-deps page-deps

# Installs only what is missing, so a second run is quick and needs no network.
apt-deps:
	@missing=$$(dpkg-query -W -f='$${Package} $${db:Status-Abbrev}\n' $(APT_PACKAGES) 2>/dev/null \
	    | awk '$$2 != "ii" {print $$1}'; \
	  for p in $(APT_PACKAGES); do dpkg-query -W -f='$${Package}\n' $$p >/dev/null 2>&1 || echo $$p; done); \
	missing=$$(echo $$missing | tr ' ' '\n' | sort -u | tr '\n' ' '); \
	if [ -n "$${missing// /}" ]; then \
	  echo "Installing Debian packages: $$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# Node.js comes from Debian only when the machine has none (a newer one may be installed).
node-deps:
	@command -v node >/dev/null || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq nodejs npm; }

page-deps: page/node_modules/.install-stamp

page/node_modules/.install-stamp: page/package.json page/package-lock.json
	cd page && npm ci --no-audit --no-fund --loglevel=error
	touch $@

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

# No GTK launcher or page here: only what the native tests and fuzz targets link.
$(SAN_DIR)/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B $(SAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQM_BUILD_APP=OFF -DQM_BUILD_FUZZ=ON

build-san: apt-deps $(SAN_DIR)/CMakeCache.txt
	cmake --build $(SAN_DIR) -j $(JOBS)

# The launcher with the bundled demo update server: the whole update flow.
run: build
	tools/demo/run-demo.sh $(BUILD_DIR)

# The same with signed updates: a launcher built with a demo publisher key
# (in $(SIGNED_BUILD_DIR)) and a server that signs its manifest. TAMPER=1 shows a refusal.
SIGNED_BUILD_DIR ?= build-signed
run-signed: build
	JOBS=$(JOBS) tools/demo/run-signed-demo.sh $(BUILD_DIR) $(SIGNED_BUILD_DIR)

test: build
	$(MAKE) --no-print-directory test-native test-san test-page test-e2e test-windows

test-native:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The native suite under ASan + UBSan, then every fuzz target for a short while.
test-san: build-san
	cd $(SAN_DIR) && ctest --output-on-failure -j $(JOBS)
	FUZZ_WORK=$(SAN_DIR)/fuzz-smoke fuzz/run.sh $(SAN_DIR) $(FUZZ_SMOKE_SECONDS)

# Every fuzz target for FUZZ_SECONDS each; corpus and findings in $(SAN_DIR)/fuzz-work.
fuzz: build-san
	fuzz/run.sh $(SAN_DIR) $(FUZZ_SECONDS)

test-page:
	cd page && npm test --silent
	cd page && LAYOUT_DIST=$(abspath $(BUILD_DIR))/page-dist LAYOUT_SCREENSHOT_DIR=$(abspath $(BUILD_DIR))/layout-screenshots \
	  npm run --silent test:layout
	node tools/artwork/check.mjs

test-e2e:
	python3 tests/e2e/run_e2e.py --build-dir $(BUILD_DIR)

# The Windows cross-build: the core, quillmere-cli.exe and the native tests as .exe.
# The libraries it needs are cross-built once into a cache (see the README).
windows: apt-deps
	@deps=$$(tools/windows/build-deps.sh) && \
	  cmake -S . -B $(WINDOWS_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/mingw-w64-x86_64.cmake) \
	    -DCMAKE_BUILD_TYPE=Release -DQM_WINDOWS_DEPS="$$deps" \
	    -DQM_HOST_PUBLISH=$(abspath $(BUILD_DIR))/quillmere-publish >/dev/null && \
	  cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

# The Windows build's tests under Wine, in a throwaway prefix inside the build folder.
test-windows: windows
	cd $(WINDOWS_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(SIGNED_BUILD_DIR) $(WINDOWS_BUILD_DIR)
