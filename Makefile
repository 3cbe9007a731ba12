# The two set-up commands; both install what is missing first.
.PHONY: run test build bench clean

run:
	./scripts/run

test:
	./scripts/test

build:
	./scripts/configure release

bench:
	./scripts/install-deps --bench
	./scripts/configure bench

clean:
	./scripts/clean
