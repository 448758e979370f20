# Third-party libraries, found once for the whole tree. Components link the targets they use.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(TBB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8 libpcre2-32)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
# libonig also exports POSIX regcomp/regexec, without symbol versions. Loaded ahead of libc it
# would answer the regex calls of every other library in the process (Mesa, GLib, gtest), and
# under AddressSanitizer a regex compiled by one would be run by the other. Naming libc first
# keeps those calls in libc (by path: the compiler driver moves a plain -lc to the end).
find_library(TARN_LIBC_SO NAMES libc.so.6 REQUIRED)
get_target_property(onig_libs PkgConfig::ONIG INTERFACE_LINK_LIBRARIES)
set_target_properties(PkgConfig::ONIG PROPERTIES INTERFACE_LINK_LIBRARIES
  "-Wl,--push-state,--no-as-needed;${TARN_LIBC_SO};-Wl,--pop-state;${onig_libs}")
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm) # the grid tests' reference terminal
pkg_check_modules(URIPARSER REQUIRED IMPORTED_TARGET liburiparser)
if(TARN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TARN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# V8 from Debian's libnode, unpacked into third_party/libnode by scripts/deps.sh.
set(TARN_LIBNODE_DIR ${CMAKE_SOURCE_DIR}/third_party/libnode/usr)
find_library(TARN_LIBNODE node PATHS ${TARN_LIBNODE_DIR}/lib/x86_64-linux-gnu NO_DEFAULT_PATH REQUIRED)
add_library(tarn_v8 INTERFACE)
target_include_directories(tarn_v8 SYSTEM INTERFACE ${TARN_LIBNODE_DIR}/include/node)
target_link_libraries(tarn_v8 INTERFACE ${TARN_LIBNODE} Threads::Threads)
target_link_options(tarn_v8 INTERFACE -Wl,-rpath,${TARN_LIBNODE_DIR}/lib/x86_64-linux-gnu)
