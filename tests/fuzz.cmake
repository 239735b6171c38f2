# libFuzzer targets of the whole tree.
#
# telbrix_fuzzer(<name>
#     HARNESS <file>            the target's LLVMFuzzerTestOneInput (relative to the calling directory)
#     [SOURCES <files>...]      more sources linked in as they are (stubs of the harness's directory)
#     [LIBS <targets>...]       library targets (object libraries, the platform) whose sources are
#                               linked from archives: only the objects the target needs come in
#     [CORPUS <dir>]            checked-in corpus, default fuzz/<name> of the calling directory
#     [RUNS <n>] [MAX_LEN <n>]  the bounded run that CI makes: n inputs from seed 1
#     [ARGS <args>...])         more libFuzzer options (-dict=..., -only_ascii=1, ...)
#
# The fuzzers need clang with its fuzzer runtime, whatever compiler builds the
# project, so they are built by clang directly: every source of the tree that
# any fuzzer needs is compiled once (with coverage, ASan and UBSan), each
# library's objects go into one archive, and the fuzzers link their harness
# against the archives. telbrix_fuzz_finalize() (called once, after every test
# directory) writes those rules; each fuzzer runs as the CTest test fuzz_<name>
# for a fixed number of inputs, writing what it finds new into the build tree.
# A finding is fixed with its input added to the corpus.

option(TELBRIX_FUZZ "Build and run the libFuzzer targets (needs clang with libFuzzer)" ON)

set(TELBRIX_FUZZ_WORKS OFF)
if(TELBRIX_FUZZ)
  find_program(TELBRIX_FUZZ_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
  if(TELBRIX_FUZZ_CLANGXX AND NOT DEFINED TELBRIX_FUZZ_PROBED)
    # clang without its fuzzer runtime cannot link a target: find out once.
    set(probe_dir ${CMAKE_BINARY_DIR}/fuzz/probe)
    file(MAKE_DIRECTORY ${probe_dir})
    file(WRITE ${probe_dir}/probe.cpp "#include <cstddef>\n#include <cstdint>\n"
         "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
    execute_process(COMMAND ${TELBRIX_FUZZ_CLANGXX} -fsanitize=fuzzer,address,undefined probe.cpp -o probe
                    WORKING_DIRECTORY ${probe_dir} RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
    if(probe_rc EQUAL 0)
      set(TELBRIX_FUZZ_PROBED ON CACHE INTERNAL "clang can build libFuzzer targets")
    else()
      set(TELBRIX_FUZZ_PROBED OFF CACHE INTERNAL "clang can build libFuzzer targets")
    endif()
  endif()
  if(TELBRIX_FUZZ_CLANGXX AND TELBRIX_FUZZ_PROBED)
    set(TELBRIX_FUZZ_WORKS ON)
  elseif("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "clang++ with libFuzzer is missing: CI runs the fuzzers (scripts/deps.sh installs them)")
  else()
    message(STATUS "clang++ with libFuzzer not found: the fuzzers are not built")
  endif()
endif()

function(telbrix_fuzzer name)
  if(NOT TELBRIX_FUZZ_WORKS)
    return()
  endif()
  cmake_parse_arguments(F "" "HARNESS;CORPUS;RUNS;MAX_LEN" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT F_HARNESS)
    message(FATAL_ERROR "telbrix_fuzzer(${name}): HARNESS missing")
  endif()
  foreach(lib ${F_LIBS})
    if(NOT TARGET ${lib})
      message(STATUS "fuzzer ${name} not built: library ${lib} is not part of this build")
      return()
    endif()
  endforeach()
  if(NOT F_CORPUS)
    set(F_CORPUS fuzz/${name})
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 100000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  set(sources ${F_HARNESS} ${F_SOURCES})
  list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY TELBRIX_FUZZERS ${name})
  set_property(GLOBAL PROPERTY TELBRIX_FUZZER_${name}_SOURCES ${sources})
  set_property(GLOBAL PROPERTY TELBRIX_FUZZER_${name}_LIBS ${F_LIBS})
  set_property(GLOBAL PROPERTY TELBRIX_FUZZER_${name}_CORPUS ${corpus})
  set_property(GLOBAL PROPERTY TELBRIX_FUZZER_${name}_RUN -runs=${F_RUNS} -max_len=${F_MAX_LEN} ${F_ARGS})
endfunction()

# The drivers and the platform hand each other request functions through
# untyped records (a descriptor's request function, the KAdapter's, as the
# driver interfaces define them), each side with its own pointer type: clang's
# function-type check would stop every harness that reaches one (the project's
# sanitizer build leaves it out too). Line tables are all the debug
# information a finding's stack needs.
set(TELBRIX_FUZZ_FLAGS -std=c++20 -gline-tables-only -O1 -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer -I${CMAKE_SOURCE_DIR})

# One object of `src` (absolute), compiled once for all fuzzers; its path in `out`.
function(_telbrix_fuzz_object src out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
  if(rel MATCHES "^\\.\\./")
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${src})
    set(rel gen/${rel})
  endif()
  set(obj ${CMAKE_BINARY_DIR}/fuzz/obj/${rel}.o)
  get_property(done GLOBAL PROPERTY TELBRIX_FUZZ_OBJ_${obj} SET)
  if(NOT done)
    set_property(GLOBAL PROPERTY TELBRIX_FUZZ_OBJ_${obj} ON)
    get_filename_component(dir ${obj} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(RELATIVE_PATH rel_obj ${CMAKE_BINARY_DIR} ${obj})
    add_custom_command(OUTPUT ${obj}
      COMMAND ${TELBRIX_FUZZ_CLANGXX} ${TELBRIX_FUZZ_FLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} DEPFILE ${obj}.d
      COMMENT "Fuzz object ${rel_obj}" VERBATIM)
  endif()
  set(${out} ${obj} PARENT_SCOPE)
endfunction()

# The archive of library target `lib`; its path in `out`.
function(_telbrix_fuzz_archive lib out)
  set(archive ${CMAKE_BINARY_DIR}/fuzz/lib/lib${lib}.a)
  get_property(done GLOBAL PROPERTY TELBRIX_FUZZ_LIB_${lib} SET)
  if(NOT done)
    set_property(GLOBAL PROPERTY TELBRIX_FUZZ_LIB_${lib} ON)
    get_target_property(srcs ${lib} SOURCES)
    get_target_property(dir ${lib} SOURCE_DIR)
    set(objs)
    foreach(s ${srcs})
      if(s MATCHES "\\$<" OR NOT s MATCHES "\\.(cpp|cc|c)$")
        continue() # object lists of other libraries, headers
      endif()
      get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${dir})
      _telbrix_fuzz_object(${abs} obj)
      list(APPEND objs ${obj})
    endforeach()
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/lib)
    add_custom_command(OUTPUT ${archive}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
      COMMAND ${CMAKE_AR} qc ${archive} ${objs}
      COMMAND ${CMAKE_RANLIB} ${archive}
      DEPENDS ${objs} COMMENT "Fuzz archive lib${lib}.a" VERBATIM)
  endif()
  set(${out} ${archive} PARENT_SCOPE)
endfunction()

function(telbrix_fuzz_finalize)
  get_property(fuzzers GLOBAL PROPERTY TELBRIX_FUZZERS)
  if(NOT fuzzers)
    return()
  endif()
  set(bins)
  foreach(name ${fuzzers})
    get_property(sources GLOBAL PROPERTY TELBRIX_FUZZER_${name}_SOURCES)
    get_property(libs GLOBAL PROPERTY TELBRIX_FUZZER_${name}_LIBS)
    get_property(corpus GLOBAL PROPERTY TELBRIX_FUZZER_${name}_CORPUS)
    get_property(run GLOBAL PROPERTY TELBRIX_FUZZER_${name}_RUN)
    set(objs)
    foreach(s ${sources})
      _telbrix_fuzz_object(${s} obj)
      list(APPEND objs ${obj})
    endforeach()
    set(archives)
    foreach(lib ${libs})
      _telbrix_fuzz_archive(${lib} a)
      list(APPEND archives ${a})
    endforeach()
    # The sim objects' S/T bus frames HDLC with spandsp.
    set(system_libs)
    if("sim" IN_LIST libs AND SPANDSP_LIBRARY)
      list(APPEND system_libs ${SPANDSP_LIBRARY})
    endif()
    set(bin ${CMAKE_BINARY_DIR}/fuzz/bin/${name})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/bin)
    add_custom_command(OUTPUT ${bin}
      COMMAND ${TELBRIX_FUZZ_CLANGXX} -fsanitize=fuzzer,address,undefined -fno-sanitize=function ${objs}
              -Wl,--start-group ${archives} -Wl,--end-group ${system_libs} -ldl -lpthread -o ${bin}
      DEPENDS ${objs} ${archives} COMMENT "Linking fuzzer ${name}" VERBATIM)
    list(APPEND bins ${bin})
    # New inputs go to a work directory of the build tree; the corpus stays as checked in.
    add_test(NAME fuzz_${name} COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/run_fuzzer.sh ${bin}
                                       ${CMAKE_BINARY_DIR}/fuzz/work/${name} ${corpus} ${run})
    set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 600 LABELS fuzz)
  endforeach()
  add_custom_target(fuzzers ALL DEPENDS ${bins})
endfunction()
