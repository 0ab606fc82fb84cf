# Helpers that give every target of the tree the same flags.
#
#   vantrel_library(<name> SOURCES ... [DEPS ...] [PUBLIC_INCLUDE <dir>])
#   vantrel_executable(<name> SOURCES ... [DEPS ...])
#   vantrel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [COST s])   gtest, registered with CTest
#   vantrel_bench(<name> SOURCES ... [DEPS ...])                          Google Benchmark; make bench runs it
#   vantrel_fuzz(<name> SOURCES ... [DEPS ...] [SEEDS dir...])            libFuzzer; only with VANTREL_FUZZ

# Warnings are errors in the developers' and CI's trees. The tree a user builds to install
# (make install-build) turns that off: its compiler may be newer than any CI has seen, and a new
# warning there must not stop an install.
option(VANTREL_WERROR "Treat compiler warnings as errors" ON)
set(VANTREL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(VANTREL_WERROR)
  list(APPEND VANTREL_WARNINGS -Werror)
endif()

# The tree's own libraries are static: every program carries what it uses. A tree that only runs its
# tests (CI's unoptimised clang tree) can link them as shared libraries instead: there each of some
# 200 test programs would otherwise hold its own copy of the daemon's code, a tree of 20 GB where
# the shared one takes 6. A library that links gtest stays static, so that a test holds one gtest.
option(VANTREL_SHARED_LIBS "Link the tree's own libraries as shared libraries" OFF)

if(VANTREL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VANTREL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ warns that ThreadSanitizer does not model atomic_thread_fence, which asio uses.
    add_compile_options(-Wno-tsan)
  endif()
endif()
if(VANTREL_FUZZ)
  # clang 16 implements the concepts std::expected needs but still reports the older feature level,
  # so g++ 12's <expected> would hide itself; state the level it does support.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
  # asio 1.22 looks for clang's old coroutines TS only; clang 16 has the standard <coroutine>.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  # Undefined behaviour ends the run as a finding, as in the sanitizer builds.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# What every test (and every program a test starts, which inherits it) runs with in a sanitizer
# build: a finding fails the run, and the suppression files name third-party code only (each entry
# with its reason); an object of ours kept alive on purpose is kept reachable, never suppressed.
set(VANTREL_SANITIZER_DIR ${CMAKE_CURRENT_LIST_DIR}/sanitizers)
set(VANTREL_SANITIZER_ENV)
set(VANTREL_ASAN_OPTIONS "detect_leaks=1:check_initialization_order=1:strict_init_order=1")
# Reports name functions and lines only when the sanitizers find the symbolizer.
find_program(VANTREL_SYMBOLIZER NAMES llvm-symbolizer-19 llvm-symbolizer)
if(VANTREL_SYMBOLIZER AND (VANTREL_SANITIZE OR VANTREL_FUZZ))
  list(APPEND VANTREL_SANITIZER_ENV "ASAN_SYMBOLIZER_PATH=${VANTREL_SYMBOLIZER}"
       "TSAN_SYMBOLIZER_PATH=${VANTREL_SYMBOLIZER}")
endif()
if(VANTREL_SANITIZE STREQUAL "address" OR VANTREL_FUZZ)
  list(APPEND VANTREL_SANITIZER_ENV
       "ASAN_OPTIONS=${VANTREL_ASAN_OPTIONS}"
       "LSAN_OPTIONS=suppressions=${VANTREL_SANITIZER_DIR}/lsan.supp:print_suppressions=0"
       "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
elseif(VANTREL_SANITIZE STREQUAL "thread")
  list(APPEND VANTREL_SANITIZER_ENV
       "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${VANTREL_SANITIZER_DIR}/tsan.supp")
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # A reference or view into a temporary that dies at the end of its full-expression (a range-for over
  # f()[k], a string_view of a returned string) is an error, never a warning to overlook.
  list(APPEND VANTREL_WARNINGS -Wdangling -Wdangling-gsl -Wdangling-field -Wdangling-initializer-list
       -Wreturn-stack-address)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 19)
    # g++ 12's own std::stable_sort calls std::get_temporary_buffer, which clang 19 reports as
    # deprecated at every use of stable_sort. The g++ tree still fails on a deprecated call of ours.
    list(APPEND VANTREL_WARNINGS -Wno-deprecated-declarations)
  endif()
endif()

function(_vantrel_common target)
  target_compile_options(${target} PRIVATE ${VANTREL_WARNINGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 warns falsely on some coroutine and std::expected code paths.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized -Wno-dangling-reference)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 at -O3 reports overlaps inside std::string's own inlined copies (operator+ into
    # insert/replace) that cannot happen; every other warning stays an error.
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# Every program of an AddressSanitizer tree keeps OpenSSL's per-thread state reachable until it exits
# (see the file).
function(_vantrel_program target)
  if(VANTREL_SANITIZE STREQUAL "address" OR VANTREL_FUZZ)
    target_sources(${target} PRIVATE ${VANTREL_SANITIZER_DIR}/openssl_state_kept.cc)
    target_link_libraries(${target} PRIVATE OpenSSL::Crypto)
  endif()
endfunction()

function(vantrel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    set(type STATIC)
    if(VANTREL_SHARED_LIBS AND NOT "${A_DEPS};${A_PRIVATE_DEPS}" MATCHES "GTest::")
      set(type SHARED)
    endif()
    add_library(${name} ${type} ${A_SOURCES})
    _vantrel_common(${name})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(vantrel_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _vantrel_common(${name})
  _vantrel_program(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# TSAN_FILTER: in the ThreadSanitizer tree the test runs these cases only (a gtest filter) and is
# labelled tsan: the cases that run the daemon's code in process, without gRPC's own threads (the
# distribution's gRPC is not instrumented, see CONTRIBUTING.md) and without forking.
# COST: about how many seconds the test takes. ctest starts the costliest tests first; a fresh tree
# has no timings of its own, and a test of minutes started last would make the whole run wait.
function(vantrel_test name)
  cmake_parse_arguments(A "" "TIMEOUT;TSAN_FILTER;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _vantrel_common(${name})
  _vantrel_program(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  # A test's own code is compiled without optimisation: what it tests is the tree's libraries and
  # programs, built as the tree says, and optimising gtest's cases and fixtures took about a third of
  # their compile time and bought nothing.
  target_compile_options(${name} PRIVATE -O0)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(filter)
  if(A_TSAN_FILTER)
    list(APPEND A_LABELS tsan)
    if(VANTREL_SANITIZE STREQUAL "thread")
      set(filter "--gtest_filter=${A_TSAN_FILTER}")
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no ${filter})
  set(env "VANTREL_BIN_DIR=${PROJECT_BINARY_DIR}/bin" "VANTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${VANTREL_SANITIZER_ENV})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}" ENVIRONMENT "${env}"
    SKIP_RETURN_CODE 77 FIXTURES_REQUIRED kept_helper_state)
  if(A_COST)
    set_tests_properties(${name} PROPERTIES COST ${A_COST})
  endif()
endfunction()

# For a test whose programs run GLib-based libraries (built without frame pointers): the fast
# unwinder stops at g_malloc there, so a leak report could not say whose the memory is, and a
# suppression could not name the library. Such a test's programs unwind every allocation fully.
function(vantrel_test_unwinds_fully name)
  if(VANTREL_SANITIZE STREQUAL "address" OR VANTREL_FUZZ)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
                 "ASAN_OPTIONS=${VANTREL_ASAN_OPTIONS}:fast_unwind_on_malloc=0")
  endif()
endfunction()

function(vantrel_bench name)
  if(NOT VANTREL_BENCH)
    return()
  endif()
  # NEEDS: targets that must be built before the benchmark runs (the programs it starts).
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;NEEDS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _vantrel_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  if(A_NEEDS)
    add_dependencies(${name} ${A_NEEDS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# SEEDS: folders of committed inputs (seeds that reach the parser's success paths, and inputs that
# once found a fault); scripts/run-fuzzers runs each target over them first and never writes there.
function(vantrel_fuzz name)
  if(NOT VANTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;SEEDS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  _vantrel_common(${name})
  target_compile_options(${name} PRIVATE -Wno-unused-parameter)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  list(JOIN A_SEEDS "\n" seed_lines)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz-seeds/${name} "${seed_lines}\n")
endfunction()

# Generates C++ (and gRPC stubs with GRPC) from .proto files into the build tree and wraps them in
# a static library. Generated code is never committed.
#   vantrel_proto_library(<name> PROTOS a.proto b.proto [GRPC] [IMPORT_DIR dir] [DEPS ...])
function(vantrel_proto_library name)
  cmake_parse_arguments(A "GRPC" "IMPORT_DIR" "PROTOS;DEPS" ${ARGN})
  if(NOT A_IMPORT_DIR)
    set(A_IMPORT_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(out_dir ${PROJECT_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${out_dir})
  set(srcs)
  foreach(proto IN LISTS A_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${A_IMPORT_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outs ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h)
    set(args --cpp_out=${out_dir})
    if(A_GRPC)
      list(APPEND outs ${out_dir}/${stem}.grpc.pb.cc ${out_dir}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${out_dir} --plugin=protoc-gen-grpc=${VANTREL_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${VANTREL_PROTOC} -I${A_IMPORT_DIR} ${args} ${abs}
      DEPENDS ${abs} ${A_PROTOS}
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${outs})
  endforeach()
  set(type STATIC)
  if(VANTREL_SHARED_LIBS)
    set(type SHARED)
  endif()
  add_library(${name} ${type} ${srcs})
  target_include_directories(${name} SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${A_DEPS})
  if(A_GRPC)
    target_link_libraries(${name} PUBLIC PkgConfig::GRPCPP PkgConfig::GRPC)
  endif()
  # Generated code is not held to our warning flags.
  target_compile_options(${name} PRIVATE -w)
endfunction()
