# make test  : installs missing packages, builds with sanitizers, runs every test
# make bench : optimised build of the benchmarks, then runs them
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: test deps build-test bench clean

deps:
	bash scripts/install-deps

build-test: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DKORVA_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
	cmake --build build/test -j $(JOBS)

test: build-test
	cd build/test && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKORVA_TESTS=OFF -DKORVA_BENCH=ON
	cmake --build build/release -j $(JOBS) --target korva-bench
	./build/release/bench/korva-bench

clean:
	rm -rf build
