# make test  : installs missing packages, builds with sanitizers, runs every test
# make bench : optimised build of the benchmarks, then runs them
# make run   : optimised build of korvad and korva, then korvad in the
#              foreground on the data folder (Ctrl-C stops it)
# make app   : optimised build of korva-app, korvad and korva, then korva-app
# make install: optimised build, installed into PREFIX (default ~/.local)
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: test deps build-test bench run app install release-build clean

deps:
	bash scripts/install-deps

# -g1 keeps the line tables the sanitizers need to name file and line in
# their reports, and drops the descriptions of variables and types, which
# took a third of the compile time and no report uses.
build-test: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DKORVA_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
	cmake --build build/test -j $(JOBS)

# CTest first, then the page's Vitest and Playwright stages; all three run
# even when one fails, and the run ends with the total over them.
test: build-test
	bash scripts/test-stages build/test $(JOBS)

bench: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKORVA_TESTS=OFF -DKORVA_BENCH=ON
	cmake --build build/release -j $(JOBS) --target korva-bench
	./build/release/bench/korva-bench

# The data folder of run, app and the installed programs is found by one
# rule: KORVA_HOME when set, else the per-user default
# (~/.local/share/Halvion/Korva). `korva init` prepares it and prints it.
RELEASE_BIN := $(CURDIR)/build/release/bin
PREFIX ?= $(HOME)/.local

release-build: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKORVA_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target $(TARGETS)

# korvad stays in the foreground (exec keeps the shell's pid); a helper
# waits until daemon.json names that pid and prints how to reach it.
run:
	@echo "make run: building korvad and korva optimised (the first build takes many minutes)"
	@$(MAKE) --no-print-directory release-build TARGETS="korvad korva"
	@dir=$$($(RELEASE_BIN)/korva init | tee /dev/stderr | sed -n 's/^data folder: //p'); \
	 test -n "$$dir" || exit 1; \
	 echo "make run: korvad runs in the foreground on the data folder $$dir (Ctrl-C stops it)"; \
	 ( while ! grep -qs '"pid":'$$$$',' "$$dir/daemon.json"; do \
	     kill -0 $$$$ 2>/dev/null || exit 0; sleep 0.2; \
	   done; \
	   port=$$(sed 's/.*"port":\([0-9]*\).*/\1/' "$$dir/daemon.json"); \
	   echo "owner token: $$dir/daemon.token"; \
	   echo "try: curl -s -H \"x-korva-token: \$$(cat '$$dir/daemon.token')\" http://127.0.0.1:$$port/health"; \
	 ) & \
	 exec $(RELEASE_BIN)/korvad run

# korva-app finds the service of the data folder through daemon.json, and
# starts one itself (its start button) when none runs.
app:
	@echo "make app: building korva-app, korvad and korva optimised (the first build takes many minutes)"
	@$(MAKE) --no-print-directory release-build TARGETS="korva-app korvad korva"
	@dir=$$($(RELEASE_BIN)/korva init | tee /dev/stderr | sed -n 's/^data folder: //p'); \
	 test -n "$$dir" || exit 1; \
	 echo "make app: korva-app uses the data folder $$dir"
	$(RELEASE_BIN)/korva-app

# Installs korvad, korva, korva-commands and korva-app into PREFIX/bin
# (default ~/.local/bin), the icon and menu entry under PREFIX/share, and a
# systemd user unit that starts the service at login.
install:
	@echo "make install: building korva-app, korvad and korva optimised (the first build takes many minutes)"
	@$(MAKE) --no-print-directory release-build TARGETS="korva-app korvad korva"
	cmake --install build/release --prefix "$(PREFIX)"
	@bash scripts/enable-user-unit "$(PREFIX)"

clean:
	rm -rf build
