# Test programs compiled in groups.
#
# A test source spends most of its compile time on code that is not its own:
# the inline and template code of the standard library, GoogleTest and the
# support headers, generated again in every object under the sanitizers. A
# group of a program's sources compiled as one unit generates it once.
#
# Each member of a group is included in a namespace of its own, so that the
# names every test file keeps in its anonymous namespace (OK, the fixture,
# the helpers) do not meet. The headers a member includes at its top are
# included first, outside those namespaces (each header once, with the path
# the member would have found); the member's own includes are then empty.
# Only test files (*_test.cpp) are members: the fixtures and stubs beside them
# define what their headers declare. A test source is compiled alone when its
# text holds what a namespace around it would change: a named namespace or C
# linkage at file scope, conditional compilation or macros that would reach
# the next member, or printers found by argument-dependent lookup.

option(TELBRIX_TEST_UNITY "Compile the test programs' sources in groups" ON)
set(TELBRIX_TEST_UNITY_SIZE 8 CACHE STRING "Sources of a test program compiled as one unit")

# Whether `text` (a test source) can be a member of a group.
function(_telbrix_unity_member_ok text out)
  set(ok ON)
  foreach(re "\n[ \t]*namespace[ \t]+[A-Za-z_]" "\n[ \t]*extern[ \t]+\"C\"" "\n[ \t]*#[ \t]*(if|define)"
             "PrintTo" "operator<<" "\n[ \t]*#[ \t]*include[^\n]*\\.(inc|def)[\">]")
    if("\n${text}" MATCHES "${re}")
      set(ok OFF)
    endif()
  endforeach()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# The #include lines of the leading block of `file` (comments, blank lines and
# includes up to the first other line), quoted ones made absolute where the
# member's own directory has the header; appended to the list `var`.
function(_telbrix_unity_leading_includes file text var)
  get_filename_component(dir ${file} DIRECTORY)
  set(includes ${${var}})
  set(in_comment OFF)
  set(rest "${text}")
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\n" nl)
    if(nl EQUAL -1)
      set(line "${rest}")
      set(rest "")
    else()
      string(SUBSTRING "${rest}" 0 ${nl} line)
      math(EXPR nl "${nl} + 1")
      string(SUBSTRING "${rest}" ${nl} -1 rest)
    endif()
    string(STRIP "${line}" l)
    if(in_comment)
      if(l MATCHES "\\*/")
        set(in_comment OFF)
      endif()
      continue()
    endif()
    if(l STREQUAL "" OR l MATCHES "^//" OR l MATCHES "^#[ \t]*pragma")
      continue()
    endif()
    if(l MATCHES "^/\\*")
      if(NOT l MATCHES "\\*/")
        set(in_comment ON)
      endif()
      continue()
    endif()
    if(l MATCHES "^#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(h ${CMAKE_MATCH_1})
      if(EXISTS ${dir}/${h})
        get_filename_component(h ${dir}/${h} ABSOLUTE)
      endif()
      set(inc "#include \"${h}\"")
    elseif(l MATCHES "^#[ \t]*include[ \t]*<([^>]+)>")
      set(inc "#include <${CMAKE_MATCH_1}>")
    else()
      break()
    endif()
    if(NOT inc IN_LIST includes)
      list(APPEND includes "${inc}")
    endif()
  endwhile()
  set(${var} ${includes} PARENT_SCOPE)
endfunction()

# The sources program `name` compiles, in `out`: `ARGN` (absolute paths) with
# the group members replaced by the group units written for them.
function(telbrix_unity_sources name out)
  set(sources ${ARGN})
  list(LENGTH sources n)
  if(NOT TELBRIX_TEST_UNITY OR n LESS 2)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(result)
  set(members)
  foreach(s ${sources})
    if(NOT s MATCHES "_test\\.cpp$")
      list(APPEND result ${s})
      continue()
    endif()
    get_filename_component(s ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(READ ${s} text)
    _telbrix_unity_member_ok("${text}" ok)
    if(ok)
      list(APPEND members ${s})
    else()
      list(APPEND result ${s})
    endif()
  endforeach()
  list(LENGTH members m)
  if(m LESS 2)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  # Editing a member can change what it may share: configuring again is quick.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${members})
  set(index 0)
  set(unit 0)
  while(index LESS m)
    math(EXPR last "${index} + ${TELBRIX_TEST_UNITY_SIZE} - 1")
    if(last GREATER_EQUAL m)
      math(EXPR last "${m} - 1")
    endif()
    set(includes)
    set(body "")
    foreach(i RANGE ${index} ${last})
      list(GET members ${i} s)
      file(READ ${s} text)
      _telbrix_unity_leading_includes(${s} "${text}" includes)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${s})
      string(MAKE_C_IDENTIFIER "${rel}" ns)
      string(APPEND body "namespace unit_${ns} {\n#include \"${s}\"\n} // namespace unit_${ns}\n")
    endforeach()
    list(JOIN includes "\n" head)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity/unit_${unit}.cpp)
    file(CONFIGURE OUTPUT ${file}
         CONTENT "// Generated by tests/unity.cmake: sources of ${name} compiled as one unit.\n${head}\n\n${body}"
         @ONLY)
    # The members' classes derive from their anonymous namespaces' fixtures:
    # that is what each member is, not a header's type leaking out.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
    list(APPEND result ${file})
    math(EXPR index "${last} + 1")
    math(EXPR unit "${unit} + 1")
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
