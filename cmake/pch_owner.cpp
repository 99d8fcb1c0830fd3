// The unit of the targets that own a precompiled header others reuse
// (kivo_test_pch, kivo_library_pch: cmake/kivo.cmake). It holds no code.
