// The unit of kivo_test_pch, which owns the precompiled header that every test
// program reuses (cmake/kivo.cmake). It holds no test.
