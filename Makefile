# make test  : installs missing packages, builds with sanitizers, runs every test
# make bench : optimised build of the benchmarks, then runs them
# make run   : optimised build of korvad, started in the foreground on a demo
#              data folder inside the build tree (Ctrl-C stops it)
# make app   : optimised build of korva-app, korvad and korva, then korva-app
#              on make run's demo data folder
JOBS := $(shell nproc 2>/dev/null || echo 2)
DEMO_HOME := $(CURDIR)/build/release/demo-home

.PHONY: test deps build-test bench run app clean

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

# korvad itself stays in the foreground (exec keeps the shell's pid); a
# helper waits until daemon.json names that pid and prints how to reach it.
run: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKORVA_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target korvad korva
	@mkdir -p $(DEMO_HOME) && chmod 700 $(DEMO_HOME)
	KORVA_HOME=$(DEMO_HOME) ./build/release/bin/korva init
	@( while ! grep -qs '"pid":'$$$$',' $(DEMO_HOME)/daemon.json; do \
	     kill -0 $$$$ 2>/dev/null || exit 0; sleep 0.2; \
	   done; \
	   port=$$(sed 's/.*"port":\([0-9]*\).*/\1/' $(DEMO_HOME)/daemon.json); \
	   echo "korvad is listening on 127.0.0.1:$$port (Ctrl-C stops it)"; \
	   echo "owner token: $(DEMO_HOME)/daemon.token"; \
	   echo "try: curl -s -H \"x-korva-token: \$$(cat $(DEMO_HOME)/daemon.token)\" http://127.0.0.1:$$port/health"; \
	 ) & \
	 KORVA_HOME=$(DEMO_HOME) exec ./build/release/bin/korvad run

# korva-app finds the service of the demo folder through daemon.json, so
# `make run` in another terminal (or the page's own start button) gives it
# a service to talk to.
app: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKORVA_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target korva-app korvad korva
	@mkdir -p $(DEMO_HOME) && chmod 700 $(DEMO_HOME)
	KORVA_HOME=$(DEMO_HOME) ./build/release/bin/korva-app

clean:
	rm -rf build
