# The libraries the daemon's sources build against, for the main build and
# the fuzz project alike.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
find_package(ZLIB REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)

# asio allocates its coroutine frames and recycled handler memory with
# std::aligned_alloc (freed with free) when libstdc++'s configuration macro
# _GLIBCXX_HAVE_ALIGNED_ALLOC is defined by the time asio's config.hpp is
# read, with operator new (freed with delete) otherwise: a file that includes
# a standard header before asio gets the one, a file that starts with asio
# the other, and memory allocated in one file and freed in another goes back
# to the wrong allocator. One choice for every file of every target, tests,
# benchmarks and fuzz targets included: operator new, the allocator the rest
# of the program uses (asio asks for no alignment beyond new's own).
add_compile_definitions(ASIO_DISABLE_STD_ALIGNED_ALLOC)
