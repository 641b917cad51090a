// The translation unit that carries the test programs' precompiled header
// (quelvar_test_headers in tests/CMakeLists.txt); it has no code of its own.
