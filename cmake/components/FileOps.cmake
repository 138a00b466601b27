# FileOps: sources, tests, fuzzers and benchmarks of this component.
