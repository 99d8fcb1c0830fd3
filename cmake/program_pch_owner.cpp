// The unit of kivo_program_pch, which owns the precompiled header the tools
// and benchmarks reuse (cmake/kivo.cmake): an empty program.
int main() { return 0; }
