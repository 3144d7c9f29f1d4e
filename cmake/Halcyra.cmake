# One helper per target kind, carrying flags, sanitizers and the testing switches.

set(HALCYRA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(HALCYRA_WERROR)
  list(APPEND HALCYRA_WARNINGS -Werror)
endif()
# GCC 12's optimiser (-O2 and up) takes a string literal added to a std::string for a memcpy
# whose source and destination may overlap by some 2^63 bytes ([-Wrestrict] in char_traits.h),
# where none can. Off in those builds only: the ci preset (-O1) keeps the warning, as an error.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND HALCYRA_WARNINGS $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-restrict>)
  # With the sanitizers' instrumentation GCC 12 loses track of what <regex> has set: a compiled
  # std::regex warns that the std::function its automaton's states move may be used
  # uninitialized ([-Wmaybe-uninitialized] in std_function.h, from regex_automaton.h), where it
  # cannot be.
  # Off in the sanitized build only: the ci preset keeps the warning, as an error.
  if(HALCYRA_SANITIZE)
    list(APPEND HALCYRA_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()

function(halcyra_common_flags target)
  target_compile_options(${target} PRIVATE ${HALCYRA_WARNINGS})
  target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
  if(HALCYRA_TESTING)
    target_compile_definitions(${target} PUBLIC HALCYRA_TESTING=1)
  endif()
  if(HALCYRA_SANITIZE)
    # Every undefined-behaviour report ends the program, so a report fails the test.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
    # Sanitized programs are some thirty times their usual size, most of it relocations of the
    # sanitizers' own data and debug information: programs linked at a fixed address with
    # compressed line tables stay under the installer's caps on a payload file (100 MiB) and a
    # whole payload (300 MiB), which a sanitized build checks as a release does.
    target_link_options(${target} PUBLIC
      $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>
      -Wl,--compress-debug-sections=zlib)
  endif()
  set_property(GLOBAL APPEND PROPERTY HALCYRA_UNITY_TARGETS ${target})
  get_property(deferred GLOBAL PROPERTY HALCYRA_UNITY_DEFERRED)
  if(HALCYRA_UNITY_BUILD AND NOT deferred)
    set_property(GLOBAL PROPERTY HALCYRA_UNITY_DEFERRED TRUE)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _halcyra_unity_sources)
  endif()
endfunction()

# Unity build (HALCYRA_UNITY_BUILD, on in the CI presets): each target compiles its sources in
# batches of HALCYRA_UNITY_BATCH_SIZE, one unit per batch. Most of a unit's time goes to the
# outside headers (Qt, the standard library, simdjson, nlohmann-json, GoogleTest) that nearly
# every source includes; a batch parses them and instantiates their templates once. The batch
# files name their sources relative to themselves, not by absolute path, so that they, and the
# compiler cache's keys, are the same in every checkout. A source with the property
# SKIP_UNITY_BUILD_INCLUSION is compiled on its own, and so is each source listed below: it
# defines a name of its own (in the anonymous namespace) that another source of its target
# defines too. A source that clashes with another of its target joins this list, or gives its
# name up to a helper that both share.
set(HALCYRA_UNITY_SEPARATE
  desktop/files/local_zip.cpp
  desktop/files/text_edit.cpp
  desktop/files/transfers.cpp
  desktop/look/copy_feedback.cpp
  desktop/look/dialogs.cpp
  desktop/main/statistics_charts.cpp
  desktop/shell/handoff.cpp
  internal/agent/clipboard_barrier_test.cpp
  internal/agent/copy_context_test.cpp
  internal/agent/engine_endpoint_test.cpp
  internal/desktopcore/client_test.cpp
  internal/desktopcore/vault_test.cpp
  internal/desktopinstall/installed_test.cpp
  internal/desktopinstall/service_update.cpp
  internal/hostui/chat_client_test.cpp
  internal/platform/clipboard_text_linux.cpp
  internal/platform/job_process_linux.cpp
  internal/platform/pointer_source_linux.cpp
  internal/sessionchat/local_endpoint_test.cpp
  internal/sessionchat/session.cpp
  internal/sessionfiles/archive.cpp
  internal/updater/manager.cpp
  internal/updater/staging_linux.cpp
  internal/winagent/server_migration.cpp
  internal/winagent/worker_test.cpp
  testbed/engine/engine_settings.cpp
  testbed/server/control_api.cpp
  testbed/server/rest_account.cpp
  testbed/server/rest_directory.cpp
)

function(_halcyra_unity_sources)
  get_property(targets GLOBAL PROPERTY HALCYRA_UNITY_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(target_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(kept)
    set(batched)
    foreach(source IN LISTS sources)
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${target_dir})
      set(skip FALSE)
      if(source MATCHES "\\$<" OR NOT path MATCHES "\\.cpp$" OR NOT EXISTS ${path})
        set(skip TRUE)
      else()
        get_source_file_property(own ${path} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
        file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
        if(own OR relative IN_LIST HALCYRA_UNITY_SEPARATE)
          set(skip TRUE)
        endif()
      endif()
      if(skip)
        list(APPEND kept ${source})
      else()
        list(APPEND batched ${path})
      endif()
    endforeach()
    list(LENGTH batched count)
    if(count LESS 2)
      continue()
    endif()
    # As many batches as the size allows, of even sizes, each of neighbouring sources.
    math(EXPR batches "(${count} + ${HALCYRA_UNITY_BATCH_SIZE} - 1) / ${HALCYRA_UNITY_BATCH_SIZE}")
    set(unity_dir ${PROJECT_BINARY_DIR}/unity/${target})
    set(index 0)
    foreach(path IN LISTS batched)
      math(EXPR batch "${index} * ${batches} / ${count}")
      file(RELATIVE_PATH relative ${unity_dir} ${path})
      string(APPEND text_${batch} "#include \"${relative}\"\n")
      math(EXPR index "${index} + 1")
    endforeach()
    math(EXPR last "${batches} - 1")
    foreach(batch RANGE ${last})
      set(unity_file ${unity_dir}/unity_${batch}.cpp)
      file(CONFIGURE OUTPUT ${unity_file} CONTENT "${text_${batch}}")
      # GCC trusts types of the anonymous namespace in the main file only; in a batch no source
      # is the main file, so it would warn about each such type in a coroutine's frame.
      set_source_files_properties(${unity_file} TARGET_DIRECTORY ${target}
        PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
      list(APPEND kept ${unity_file})
      unset(text_${batch})
    endforeach()
    # Batches left over from a configuration with more of them.
    file(GLOB existing ${unity_dir}/unity_*.cpp)
    foreach(file IN LISTS existing)
      if(NOT file IN_LIST kept)
        file(REMOVE ${file})
      endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  endforeach()
endfunction()

# The exit status of a sanitized program whose sanitizer reported (a leak at exit included):
# tests/support fails the test of any child that exits with it. Every test gets these options;
# the asan test preset gives CTest itself the same ones (CMakePresets.json), for the test lists
# it reads from the test programs. A clean run prints nothing, not even the list of suppressions
# it used: a child's sanitizer log that is not empty is a report.
set(HALCYRA_SANITIZER_EXIT_CODE 86)
set(HALCYRA_SANITIZER_ENVIRONMENT
  "ASAN_OPTIONS=detect_leaks=1:exitcode=${HALCYRA_SANITIZER_EXIT_CODE}"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=${HALCYRA_SANITIZER_EXIT_CODE}"
  "LSAN_OPTIONS=exitcode=${HALCYRA_SANITIZER_EXIT_CODE}:suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0")

# halcyra_library(<name> SOURCES ... [DEPS ...] [WIDGETS])
# A static library per package. Logic libraries must not link Qt Widgets.
function(halcyra_library name)
  cmake_parse_arguments(ARG "WIDGETS" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  halcyra_common_flags(${name})
  set_target_properties(${name} PROPERTIES HALCYRA_WIDGETS "${ARG_WIDGETS}")
  # Checked once every target exists, so that links added later and links through other
  # libraries count too.
  set_property(GLOBAL APPEND PROPERTY HALCYRA_LIBRARIES ${name})
  if(NOT ARG_WIDGETS)
    set_property(GLOBAL APPEND PROPERTY HALCYRA_LOGIC_LIBRARIES ${name})
  endif()
  get_property(deferred GLOBAL PROPERTY HALCYRA_GRAPH_CHECKS_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY HALCYRA_GRAPH_CHECKS_DEFERRED TRUE)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _halcyra_check_widgets_guard)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _halcyra_check_package_cycles)
  endif()
endfunction()

# The targets a target links, directly: generator expressions that only mark a link as private
# are opened, other expressions and plain flags or paths are skipped.
function(_halcyra_direct_links target out_var)
  get_target_property(imported ${target} IMPORTED)
  set(links)
  if(NOT imported)
    get_target_property(own ${target} LINK_LIBRARIES)
    if(own)
      list(APPEND links ${own})
    endif()
  endif()
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  if(interface)
    list(APPEND links ${interface})
  endif()
  set(result)
  foreach(link IN LISTS links)
    if(link MATCHES "^\\$<LINK_ONLY:([^>$]+)>$")
      set(link ${CMAKE_MATCH_1})
    elseif(link MATCHES "^\\$<TARGET_NAME_IF_EXISTS:([^>$]+)>$")
      set(link ${CMAKE_MATCH_1})
    endif()
    if(TARGET ${link})
      list(APPEND result ${link})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# True when the target is, or is built on, Qt Widgets.
function(_halcyra_is_widgets target out_var)
  get_target_property(aliased ${target} ALIASED_TARGET)
  get_target_property(widgets ${target} HALCYRA_WIDGETS)
  if(target MATCHES "^Qt[0-9]*::Widgets" OR (aliased AND aliased MATCHES "^Qt[0-9]*::Widgets")
     OR widgets)
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Fails the configuration when a logic library reaches a Widgets target through any chain of
# links, and names the chain.
function(_halcyra_check_widgets_guard)
  get_property(libraries GLOBAL PROPERTY HALCYRA_LOGIC_LIBRARIES)
  foreach(library IN LISTS libraries)
    set(queue ${library})
    set(seen ${library})
    string(MAKE_C_IDENTIFIER "${library}" key)
    set(path_${key} ${library})
    while(queue)
      list(POP_FRONT queue current)
      string(MAKE_C_IDENTIFIER "${current}" current_key)
      _halcyra_direct_links(${current} links)
      foreach(link IN LISTS links)
        if(link IN_LIST seen)
          continue()
        endif()
        list(APPEND seen ${link})
        string(MAKE_C_IDENTIFIER "${link}" key)
        set(path_${key} "${path_${current_key}} -> ${link}")
        _halcyra_is_widgets(${link} widgets)
        if(widgets)
          message(FATAL_ERROR "logic library ${library} must not link Qt Widgets, but it does: "
                              "${path_${key}}")
        endif()
        list(APPEND queue ${link})
      endforeach()
    endwhile()
  endforeach()
endfunction()

# halcyra_program(<name> SOURCES ... DEPS ...)
function(halcyra_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  halcyra_common_flags(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# halcyra_test(<name> SOURCES ... DEPS ... [QT_APP] [LABELS ...] [TIMEOUT seconds]
#              [SERIAL <gtest filter> [SERIAL_LOCK <resource>]])
# One GoogleTest executable per package. Each of its tests is a CTest test of its own, named
# <name>.<Suite>.<Test>, run in a process of its own, with this time-out (per test) and these
# labels. QT_APP runs the tests inside a QCoreApplication. The tests matching the SERIAL filter
# share a resource that allows one user at a time (a fixed port): they hold the lock SERIAL_LOCK
# (default: the executable's name) while they run.
include(GoogleTest)
function(halcyra_test name)
  cmake_parse_arguments(ARG "QT_APP" "TIMEOUT;SERIAL;SERIAL_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT HALCYRA_TESTING)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(HALCYRA_SANITIZE)
    # Sanitized programs run two to three times slower; the time-out only catches a hang.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_QT_APP)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} qt_test_main)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  endif()
  target_compile_definitions(${name} PRIVATE
    HALCYRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HALCYRA_BIN_DIR="${PROJECT_BINARY_DIR}/bin")
  halcyra_common_flags(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # No session bus: without an address libdbus forks from Qt's D-Bus thread to start one, and a
  # sanitized process can deadlock in that child on an allocator lock another thread held.
  set(environment "QT_QPA_PLATFORM=offscreen"
    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/halcyra-tests-have-no-session-bus")
  if(HALCYRA_SANITIZE)
    list(APPEND environment ${HALCYRA_SANITIZER_ENVIRONMENT})
  endif()
  # The list is read when CTest starts (not at build time).
  set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}.")
  set(lists ${name}_TESTS)
  set(lock "")
  if(ARG_SERIAL)
    if(NOT ARG_SERIAL_LOCK)
      set(ARG_SERIAL_LOCK ${name})
    endif()
    gtest_discover_tests(${name} ${discovery} TEST_FILTER "-${ARG_SERIAL}" TEST_LIST ${name}_TESTS)
    gtest_discover_tests(${name} ${discovery} TEST_FILTER "${ARG_SERIAL}"
      TEST_LIST ${name}_SERIAL_TESTS)
    set(lock "if(${name}_SERIAL_TESTS)\n  set_tests_properties(\${${name}_SERIAL_TESTS} PROPERTIES RESOURCE_LOCK [==[${ARG_SERIAL_LOCK}]==])\nendif()\n")
    list(APPEND lists ${name}_SERIAL_TESTS)
  else()
    gtest_discover_tests(${name} ${discovery} TEST_LIST ${name}_TESTS)
  endif()
  # A slow test runs a whole system of processes (servers, cores, hosts, X servers), which keep
  # more than one processor busy: CTest counts it as two of its -j slots, so a run never has more
  # of them at once than the machine can carry.
  set(processors 1)
  if("slow" IN_LIST ARG_LABELS)
    set(processors 2)
  endif()
  # Values that are lists (labels, environment) do not pass through gtest_discover_tests'
  # PROPERTIES, so a script that CTest reads after the discovered lists sets them.
  set(script "")
  foreach(list IN LISTS lists)
    string(APPEND script "if(${list})\n  set_tests_properties(\${${list}} PROPERTIES"
      " TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${processors} LABELS [==[${ARG_LABELS}]==]"
      " ENVIRONMENT [==[${environment}]==])\n"
      "endif()\n")
  endforeach()
  string(APPEND script "${lock}")
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake" "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
endfunction()

# halcyra_engine_pins(<out_var> KIND <word> TESTING <source> RELEASE <template> PINS <var>...)
# Testing builds compile <source>, which pins the testbed's engine. Release builds check that
# every cache setting in PINS holds 64 lower-case hexadecimal digits (an empty one refuses every
# engine of that kind, with a warning) and configure <template> with them. <out_var> receives
# the source to compile.
function(halcyra_engine_pins out_var)
  cmake_parse_arguments(ARG "" "KIND;TESTING;RELEASE" "PINS" ${ARGN})
  if(HALCYRA_TESTING)
    set(${out_var} ${ARG_TESTING} PARENT_SCOPE)
    return()
  endif()
  foreach(pin ${ARG_PINS})
    string(LENGTH "${${pin}}" pin_length)
    if(pin_length EQUAL 0)
      message(WARNING "${pin} is not set: this build refuses every ${ARG_KIND} engine")
    elseif(NOT "${${pin}}" MATCHES "^[0-9a-f]+$" OR NOT pin_length EQUAL 64)
      message(FATAL_ERROR "${pin} must be 64 lower-case hexadecimal digits")
    endif()
  endforeach()
  get_filename_component(generated ${ARG_RELEASE} NAME_WLE)
  configure_file(${ARG_RELEASE} ${CMAKE_CURRENT_BINARY_DIR}/${generated} @ONLY)
  set(${out_var} ${CMAKE_CURRENT_BINARY_DIR}/${generated} PARENT_SCOPE)
endfunction()

# Fails the configuration when a package library reaches itself through its links: the packages
# form layers, each built only on the ones below it.
function(_halcyra_check_package_cycles)
  get_property(libraries GLOBAL PROPERTY HALCYRA_LIBRARIES)
  foreach(library IN LISTS libraries)
    _halcyra_direct_links(${library} queue)
    set(seen)
    while(queue)
      list(POP_FRONT queue current)
      if(current STREQUAL library)
        message(FATAL_ERROR "package library ${library} links itself through its dependencies")
      endif()
      if(current IN_LIST seen OR NOT current IN_LIST libraries)
        continue()
      endif()
      list(APPEND seen ${current})
      _halcyra_direct_links(${current} links)
      list(APPEND queue ${links})
    endwhile()
  endforeach()
endfunction()
