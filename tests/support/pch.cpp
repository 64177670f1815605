// The object file that carries the tests' precompiled headers (tests/CMakeLists.txt).
