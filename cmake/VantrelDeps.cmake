# Locates every system library the tree links. All of them come from Debian 12 packages
# installed by scripts/setup-deps.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(date CONFIG REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(CURL REQUIRED)
if(VANTREL_BENCH)
  find_package(benchmark REQUIRED)
endif()

# gRPC's own CMake package: pkg-config's grpc++ entry takes a minute to resolve its abseil list.
find_package(gRPC CONFIG REQUIRED)
add_library(PkgConfig::GRPCPP INTERFACE IMPORTED)
target_link_libraries(PkgConfig::GRPCPP INTERFACE gRPC::grpc++)
add_library(PkgConfig::GRPC INTERFACE IMPORTED)
target_link_libraries(PkgConfig::GRPC INTERFACE gRPC::grpc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

find_program(VANTREL_PROTOC protoc REQUIRED)
find_program(VANTREL_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# Standalone asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vantrel_asio INTERFACE)
target_include_directories(vantrel_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# asio picks aligned_alloc or operator new by whether a libstdc++ header came before its own: stated
# here, so that every translation unit allocates and frees its frames alike (one definition).
target_compile_definitions(vantrel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(vantrel_asio INTERFACE Threads::Threads)

# cpp-httplib: Debian builds it as a library with TLS, zlib and brotli; used for loopback servers
# and test fakes.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(vantrel_httplib INTERFACE)
target_link_libraries(vantrel_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
