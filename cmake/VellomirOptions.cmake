# Compiler settings shared by every target of the project: warnings, sanitizers, fuzzing.
add_library(vellomir_options INTERFACE)
target_compile_options(vellomir_options INTERFACE -Wall -Wextra)
# GCC 12 at -O3 warns of overlapping copies inside std::string's own code where a short literal
# is joined to a string ("\x05" + std::to_string(n)): a known false warning of that version,
# which would stop the optimised (benchmark) build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(vellomir_options INTERFACE -Wno-restrict)
endif()
if(VELLOMIR_WERROR)
  target_compile_options(vellomir_options INTERFACE -Werror)
endif()
if(VELLOMIR_SANITIZE)
  target_compile_options(vellomir_options INTERFACE -fsanitize=${VELLOMIR_SANITIZE}
                         -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(vellomir_options INTERFACE -fsanitize=${VELLOMIR_SANITIZE})
endif()
if(VELLOMIR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELLOMIR_FUZZ needs clang (CXX=clang++)")
  endif()
  # Every library is instrumented for coverage; only the fuzz targets link libFuzzer's main.
  target_compile_options(vellomir_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# What the sources of `target`, which live in src/<folder>, may include. They see every header of
# their own folder; whoever links `target` sees only the headers named in PUBLIC_HEADERS (all of
# them with ALL_HEADERS_PUBLIC), each as "<folder>/<header>.h". Both views are folders of links in
# the build tree, since src/ as a whole would let any layer include the headers of the layers
# above it. The layers, from the bottom up: platform, archive, salvage, engine, then cli and shell.
function(vellomir_layer_includes target folder)
  cmake_parse_arguments(ARG "ALL_HEADERS_PUBLIC" "" "PUBLIC_HEADERS" ${ARGN})
  set(source ${PROJECT_SOURCE_DIR}/src/${folder})
  set(own ${PROJECT_BINARY_DIR}/layers/${folder}/own)
  set(public ${PROJECT_BINARY_DIR}/layers/${folder}/public)
  # Made afresh at every configuration, so that a header taken off the list is no longer seen.
  file(REMOVE_RECURSE ${own} ${public})
  file(MAKE_DIRECTORY ${own} ${public}/${folder})
  file(CREATE_LINK ${source} ${own}/${folder} SYMBOLIC)
  foreach(header IN LISTS ARG_PUBLIC_HEADERS)
    if(NOT EXISTS ${source}/${header})
      message(FATAL_ERROR "${target}: no public header src/${folder}/${header}")
    endif()
    file(CREATE_LINK ${source}/${header} ${public}/${folder}/${header} SYMBOLIC)
  endforeach()
  if(ARG_ALL_HEADERS_PUBLIC)
    target_include_directories(${target} PUBLIC ${own})
  else()
    target_include_directories(${target} PRIVATE ${own} INTERFACE ${public})
  endif()
endfunction()

# A static library of one layer, built from src/<name>: its sources, the headers it offers to the
# layers above (PUBLIC_HEADERS), the layers below it that it uses (DEPENDS), and the shared options.
function(vellomir_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_HEADERS;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  vellomir_layer_includes(${name} ${name} PUBLIC_HEADERS ${ARG_PUBLIC_HEADERS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE vellomir_options)
  # The same library with every header of its folder in view, for benchmarks and tests of its
  # private pieces.
  add_library(${name}_internals INTERFACE)
  target_include_directories(${name}_internals INTERFACE ${PROJECT_BINARY_DIR}/layers/${name}/own)
  target_link_libraries(${name}_internals INTERFACE ${name})
endfunction()
