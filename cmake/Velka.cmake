# Helpers shared by every module's CMakeLists.txt.

# velka_library(<target> [SOURCES ...] [DEPS ...])
# A module library: include/ is public, src/ holds the sources. Without SOURCES every .cpp
# below src/ is taken, so adding a file needs no CMake edit.
function(velka_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp"
         "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  endif()
  if(NOT ARG_SOURCES)
    # Headers only, so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                        PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# velka_module_tests(<target> [DEPS ...]): velka_tests over tests/, only once tests exist.
function(velka_module_tests target)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  if(found)
    velka_tests(${target} ${ARGN})
  endif()
endfunction()

# velka_tests(<target> [SOURCES ...] [DEPS ...])
# One GoogleTest binary for a module; every *_test.cpp below tests/ unless SOURCES are given.
# Tests are discovered when CTest runs, so a binary that needs a database host starts it itself.
function(velka_tests target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
                       PROPERTIES ENVIRONMENT "VELKA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# velka_embed(<target> NAMESPACE <c++ namespace> BASE <dir> FILES <file> ...)
# Builds the files into a static library. A FILES entry "<path>=<file>" embeds a file from
# elsewhere (one that CMake made) under that path. The generated header <target>.hpp declares
#   std::span<const EmbeddedFile> files();   // sorted by path
#   const EmbeddedFile* find(std::string_view path);
# where a path is the file's path relative to BASE with "/" separators. The bytes are pulled in
# by the assembler (.incbin), so large assets cost no compile time.
function(velka_embed target)
  cmake_parse_arguments(ARG "" "NAMESPACE;BASE" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  file(MAKE_DIRECTORY "${out}")
  # Each file as "path<TAB>absolute file", sorted by path (a tab sorts before any path character).
  set(named "")
  foreach(file IN LISTS ARG_FILES)
    if(file MATCHES "^([^=]+)=(.+)$")
      set(rel "${CMAKE_MATCH_1}")
      get_filename_component(abs "${CMAKE_MATCH_2}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    else()
      get_filename_component(abs "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      file(RELATIVE_PATH rel "${ARG_BASE}" "${abs}")
    endif()
    list(APPEND named "${rel}\t${abs}")
  endforeach()
  list(SORT named)
  set(asm "")
  set(entries "")
  set(decls "")
  set(abs_files "")
  set(index 0)
  foreach(entry IN LISTS named)
    string(REPLACE "\t" ";" entry "${entry}")
    list(GET entry 0 rel)
    list(GET entry 1 abs)
    list(APPEND abs_files "${abs}")
    string(APPEND asm
      "  .section .rodata.velka_embed,\"a\"\n  .balign 16\n"
      "velka_embed_${target}_${index}_begin:\n  .incbin \"${abs}\"\n"
      "velka_embed_${target}_${index}_end:\n  .byte 0\n"
      "  .globl velka_embed_${target}_${index}_begin\n  .globl velka_embed_${target}_${index}_end\n")
    string(APPEND decls
      "extern \"C\" const unsigned char velka_embed_${target}_${index}_begin[];\n"
      "extern \"C\" const unsigned char velka_embed_${target}_${index}_end[];\n")
    string(APPEND entries
      "    {\"${rel}\", std::string_view(reinterpret_cast<const char*>(velka_embed_${target}_${index}_begin),\n"
      "       static_cast<std::size_t>(velka_embed_${target}_${index}_end - velka_embed_${target}_${index}_begin))},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND asm "  .section .note.GNU-stack,\"\",@progbits\n")
  file(CONFIGURE OUTPUT "${out}/data.S" CONTENT "${asm}")
  file(CONFIGURE OUTPUT "${out}/${target}.hpp" CONTENT
"#pragma once
#include <span>
#include <string_view>

namespace ${ARG_NAMESPACE} {
struct EmbeddedFile {
    std::string_view path;
    std::string_view bytes;
};
std::span<const EmbeddedFile> files();
const EmbeddedFile* find(std::string_view path);
}  // namespace ${ARG_NAMESPACE}
")
  file(CONFIGURE OUTPUT "${out}/index.cpp" CONTENT
"#include \"${target}.hpp\"
#include <algorithm>
#include <array>

${decls}
namespace ${ARG_NAMESPACE} {
namespace {
const EmbeddedFile kFiles[] = {
${entries}    {\"\", {}}
};
}  // namespace
std::span<const EmbeddedFile> files() { return {kFiles, std::size(kFiles) - 1}; }
const EmbeddedFile* find(std::string_view path) {
    auto all = files();
    auto it = std::lower_bound(all.begin(), all.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    return it != all.end() && it->path == path ? &*it : nullptr;
}
}  // namespace ${ARG_NAMESPACE}
")
  add_library(${target} STATIC "${out}/data.S" "${out}/index.cpp")
  target_include_directories(${target} PUBLIC "${out}")
  # The assembler must re-run when an embedded file changes.
  set_source_files_properties("${out}/data.S" PROPERTIES OBJECT_DEPENDS "${abs_files}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs_files})
endfunction()

# The tiny cross-encoder-shaped reranker that testing/ builds at build time with python3-onnx
# (onnx/model.onnx and tokenizer.json), for the reranking tests and benchmark.
set(VELKA_TINY_RERANKER_DIR "${PROJECT_BINARY_DIR}/testing/tiny_reranker")
# A Unigram tokenizer of realistic size laid out like the reranker's, made by testing/ with python3,
# for comparing our tokenizer with the reference implementation and for its benchmark.
set(VELKA_UNIGRAM_TOKENIZER "${PROJECT_BINARY_DIR}/testing/unigram_tokenizer/tokenizer.json")

# velka_fuzz_target(<name> SOURCE <file> CORPUS <dir> [DEPS ...] [SOURCES ...])
# A libFuzzer entry point (LLVMFuzzerTestOneInput) and its committed seed corpus. SOURCES are
# module sources built into the target itself, for a reader whose whole library clang cannot build. Every build
# makes <name>_replay, which feeds each corpus file to the entry point once, as the CTest test
# <name>_corpus (so g++ builds replay the corpus too). With VELKA_FUZZ in a clang build
# (scripts/fuzz) <name> itself is linked with libFuzzer, and build/fuzz-targets/<name> names its
# binary and corpus for the fuzzing run.
option(VELKA_FUZZ "Build the libFuzzer targets (needs clang; see scripts/fuzz)" OFF)
function(velka_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS;SOURCES" ${ARGN})
  get_filename_component(source "${ARG_SOURCE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(corpus "${ARG_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  add_executable(${name}_replay "${source}" ${ARG_SOURCES})
  target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS} testing_fuzz_replay)
  add_test(NAME ${name}_corpus COMMAND ${name}_replay "${corpus}")
  if(VELKA_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      message(FATAL_ERROR "VELKA_FUZZ needs clang as the C++ compiler (scripts/fuzz sets it)")
    endif()
    add_executable(${name} "${source}" ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz-targets/${name}" CONTENT "$<TARGET_FILE:${name}>\n${corpus}\n")
  endif()
endfunction()
