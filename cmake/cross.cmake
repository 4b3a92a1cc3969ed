# The minimal cross build (ZENMAR_CROSS_MINIMAL): the target's tree has a C
# library and libstdc++ but none of the project's packages. The header-only
# ones are taken from the build host's /usr/include as headers, GoogleTest is
# compiled from its sources, and a component that needs anything else (OpenSSL,
# libcurl, ...) is left out together with every component that uses it.

message(STATUS "cross build: ${CMAKE_SYSTEM_PROCESSOR}, ${CMAKE_CXX_BYTE_ORDER}")

# Header-only libraries of the build host. Only their own directories are put
# on the include path: /usr/include itself holds the host's C library headers,
# which must never shadow the target's.
set(zenmar_host_include /usr/include)
set(zenmar_cross_include ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${zenmar_cross_include})
foreach(dir tl fmt spdlog nlohmann)
  if(NOT EXISTS ${zenmar_host_include}/${dir})
    message(FATAL_ERROR "cross build: ${zenmar_host_include}/${dir} is missing (run scripts/setup)")
  endif()
  file(CREATE_LINK ${zenmar_host_include}/${dir} ${zenmar_cross_include}/${dir} SYMBOLIC)
endforeach()

# zenmar_header_only(TARGET [DEFINITIONS ...] [LINKS ...]): an imported
# header-only target under the name the normal build's find_package gives.
function(zenmar_header_only name)
  cmake_parse_arguments(ARG "" "" "DEFINITIONS;LINKS" ${ARGN})
  add_library(${name} INTERFACE IMPORTED)
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${zenmar_cross_include}
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINITIONS}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINKS}")
endfunction()

zenmar_header_only(tl::expected)
zenmar_header_only(nlohmann_json::nlohmann_json)
# fmt compiles its implementation into every user instead of libfmt.
zenmar_header_only(fmt::fmt DEFINITIONS FMT_HEADER_ONLY=1)
# spdlog is header-only unless SPDLOG_COMPILED_LIB is defined; Debian's
# tweakme.h already selects the external fmt, the definition makes sure.
zenmar_header_only(spdlog::spdlog DEFINITIONS SPDLOG_FMT_EXTERNAL=1 LINKS "fmt::fmt;Threads::Threads")

# GoogleTest and GoogleMock from Debian's sources (package googletest), built
# for the target inside this tree; they define GTest::gtest, GTest::gmock and
# GTest::gtest_main as the installed package does.
if(ZENMAR_BUILD_TESTS)
  set(zenmar_googletest_src /usr/src/googletest)
  if(NOT EXISTS ${zenmar_googletest_src}/CMakeLists.txt)
    message(FATAL_ERROR "cross build: ${zenmar_googletest_src} is missing (package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "no install rules for the cross-built GoogleTest" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "GoogleMock is linked into every test" FORCE)
  add_subdirectory(${zenmar_googletest_src} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# zenmar_cross_components(OUT LIST_FILE...): the component CMakeLists.txt files
# whose component can be built here. A component is out when its CMakeLists.txt
# names a target NS::NAME that does not exist (a package missing for the
# target), or names zenmar::OTHER of a component that is out. Names are read
# from the file's text, comments removed, so the decision does not depend on
# the order in which the directories are added. A directory may declare more
# than one library (zenmar_library(kcp_sess ...), zenmar_library(kcp_testing
# ...)): zenmar::X of any of them stands for the directory's component.
function(zenmar_cross_components out_var)
  set(names "")
  foreach(list_file ${ARGN})
    get_filename_component(dir ${list_file} DIRECTORY)
    get_filename_component(name ${dir} NAME)
    file(READ ${list_file} text)
    string(REGEX REPLACE "#[^\n]*" "" text "${text}")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*::[A-Za-z_][A-Za-z0-9_]*" uses "${text}")
    string(REGEX MATCHALL "zenmar_library\\([ \t\n]*[A-Za-z0-9_]+" declared "${text}")
    set(declared_${name} "${declared}")
    set(uses_${name} "${uses}")
    set(file_${name} ${list_file})
    list(APPEND names ${name})
  endforeach()

  # Library names to their directory's component; every use in those terms.
  foreach(name ${names})
    foreach(decl ${declared_${name}})
      string(REGEX REPLACE "^zenmar_library\\([ \t\n]*" "" lib "${decl}")
      set(component_of_${lib} ${name})
    endforeach()
  endforeach()
  foreach(name ${names})
    set(uses "")
    foreach(use ${uses_${name}})
      if(use MATCHES "^zenmar::(.+)$")
        set(lib ${CMAKE_MATCH_1})
        if(DEFINED component_of_${lib})
          set(use zenmar::${component_of_${lib}})
        endif()
      endif()
      list(APPEND uses ${use})
    endforeach()
    if(uses)
      list(REMOVE_DUPLICATES uses)
      list(REMOVE_ITEM uses zenmar::${name})
    endif()
    set(uses_${name} "${uses}")
  endforeach()

  # Missing packages first, then drop dependants until nothing changes.
  set(out "")
  foreach(name ${names})
    set(missing "")
    foreach(use ${uses_${name}})
      if(use MATCHES "^zenmar::(.+)$" AND CMAKE_MATCH_1 IN_LIST names)
        continue()
      endif()
      if(NOT TARGET ${use})
        list(APPEND missing ${use})
      endif()
    endforeach()
    set(missing_${name} "${missing}")
    if(missing)
      list(APPEND out ${name})
    endif()
  endforeach()
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    foreach(name ${names})
      if(name IN_LIST out)
        continue()
      endif()
      foreach(use ${uses_${name}})
        if(use MATCHES "^zenmar::(.+)$" AND CMAKE_MATCH_1 IN_LIST out)
          list(APPEND out ${name})
          set(changed TRUE)
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()

  # Every reason of a component left out: its missing packages and the
  # components it uses that are left out themselves.
  set(kept "")
  foreach(name ${names})
    if(NOT name IN_LIST out)
      list(APPEND kept ${file_${name}})
      continue()
    endif()
    set(reasons ${missing_${name}})
    foreach(use ${uses_${name}})
      if(use MATCHES "^zenmar::(.+)$" AND CMAKE_MATCH_1 IN_LIST out)
        list(APPEND reasons ${use})
      endif()
    endforeach()
    list(JOIN reasons ", " reasons)
    message(STATUS "cross build: component ${name} left out, it needs ${reasons}")
  endforeach()
  list(JOIN out " " out_text)
  message(STATUS "cross build: components left out: ${out_text}")
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()
