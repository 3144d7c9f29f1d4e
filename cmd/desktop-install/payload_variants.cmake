# Two more payloads for the service update's tests, each beside the current one:
#   build/<preset>/payload-next  the next release: service, launcher and installer relinked with
#                                the next version and build
#   build/<preset>/payload-bad   a broken release: the current service and launcher, with an
#                                installer of the next version (its new worker never answers as
#                                that version, so the update is rolled back)
# Each installer is pinned to its own payload's manifest. Included from CMakeLists.txt, where
# payload_files lists the current payload.

# The update's script stops and starts the service with systemctl; under the testbed's manager
# the testbed's own comes first on its PATH.
target_compile_definitions(halcyra-install PRIVATE
  HALCYRA_TESTBED_SYSTEMCTL_DIR="${PROJECT_BINARY_DIR}/testbed-systemctl")
add_dependencies(halcyra-install halcyra-testbed-systemctl)

# The next version: the last number and the build one higher.
string(REGEX MATCH "^([0-9]+\\.[0-9]+\\.)([0-9]+)$" _version "${HALCYRA_VERSION_TEXT}")
math(EXPR _next_patch "${CMAKE_MATCH_2} + 1")
math(EXPR _next_build "${HALCYRA_BUILD_NUMBER} + 1")
set(HALCYRA_NEXT_VERSION_TEXT "${CMAKE_MATCH_1}${_next_patch}")
set(HALCYRA_NEXT_BUILD_NUMBER "${_next_build}")

# The build settings of the next release: the same source, other values. Linked as objects ahead
# of the base library, so the base library's own are never pulled in.
function(_halcyra_next_build_info folder)
  set(HALCYRA_VERSION_TEXT ${HALCYRA_NEXT_VERSION_TEXT})
  set(HALCYRA_BUILD_NUMBER ${HALCYRA_NEXT_BUILD_NUMBER})
  configure_file(${PROJECT_SOURCE_DIR}/internal/base/build_info.h.in
    ${folder}/internal/base/build_info_values.h @ONLY)
endfunction()
# base's own build settings stay an object of their own in a unity build, for the same reason.
set_source_files_properties(${PROJECT_SOURCE_DIR}/internal/base/build_info.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/internal/base PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
set(_next_info_dir ${CMAKE_CURRENT_BINARY_DIR}/generated-next-build-info)
_halcyra_next_build_info(${_next_info_dir})
add_library(build_info_next OBJECT ${PROJECT_SOURCE_DIR}/internal/base/build_info.cpp)
target_include_directories(build_info_next BEFORE PRIVATE ${_next_info_dir} ${PROJECT_SOURCE_DIR})
halcyra_common_flags(build_info_next)

# halcyra_next_program(<target> <output name> <main> DEPS ...): a program of the next release
# in bin-next/.
function(halcyra_next_program target output main)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  halcyra_program(${target} SOURCES $<TARGET_OBJECTS:build_info_next> ${main} DEPS ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output}
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin-next)
endfunction()

halcyra_next_program(tovrin-service-next tovrin-service
  ${PROJECT_SOURCE_DIR}/cmd/agent-service/main.cpp DEPS winagent Qt6::Core)
halcyra_next_program(tovrin-ui-next tovrin-ui
  ${PROJECT_SOURCE_DIR}/cmd/agent-ui/main.cpp DEPS agentui winagent Qt6::Widgets)

# halcyra_payload_variant(<variant> FILES <path>=<source>... DEPENDS ...): assembles
# build/<preset>/payload-<variant> with its manifest, and places there an installer of the next
# release pinned to that manifest.
function(halcyra_payload_variant variant)
  cmake_parse_arguments(ARG "" "" "FILES;DEPENDS" ${ARGN})
  set(dir ${PROJECT_BINARY_DIR}/payload-${variant})
  set(pin_dir ${CMAKE_CURRENT_BINARY_DIR}/generated-${variant})
  set(pin_header ${pin_dir}/cmd/desktop-install/manifest_pin.h)
  string(REPLACE ";" "|" files_arg "${ARG_FILES}")
  add_custom_command(
    OUTPUT ${dir}/agent/install-manifest.json ${pin_header}
    COMMAND ${CMAKE_COMMAND}
            -DPAYLOAD=${dir}
            -DPIN_HEADER=${pin_header}
            -DSERVICE_SCRIPT_TEMPLATE=${CMAKE_CURRENT_SOURCE_DIR}/setup/install-agent-service.sh.in
            -DFILES=${files_arg}
            -DTESTING=${HALCYRA_TESTING}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/payload.cmake
    DEPENDS ${ARG_DEPENDS} ${CMAKE_CURRENT_SOURCE_DIR}/payload.cmake
            ${CMAKE_CURRENT_SOURCE_DIR}/setup/install-agent-service.sh.in
            ${CMAKE_CURRENT_SOURCE_DIR}/setup/invoke-agent-install.sh
            ${CMAKE_CURRENT_SOURCE_DIR}/licenses/THIRD-PARTY-NOTICES.txt
    COMMENT "Assembling the agent payload-${variant} and pinning its manifest"
    VERBATIM)
  add_custom_target(payload_${variant}_manifest DEPENDS ${pin_header})

  set(installer halcyra-install-${variant})
  halcyra_program(${installer}
    SOURCES $<TARGET_OBJECTS:build_info_next> ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
    DEPS desktopinstall)
  target_include_directories(${installer} PRIVATE ${pin_dir})
  set_target_properties(${installer} PROPERTIES OUTPUT_NAME halcyra-install
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin-${variant})
  add_dependencies(${installer} payload_${variant}_manifest halcyra-testbed-systemctl)
  target_compile_definitions(${installer} PRIVATE
    HALCYRA_TESTBED_SYSTEMCTL_DIR="${PROJECT_BINARY_DIR}/testbed-systemctl")

  add_custom_target(payload-${variant} ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${installer}> ${dir}/agent/
    DEPENDS ${installer} payload_${variant}_manifest
    COMMENT "Placing the next installer in the agent payload-${variant}"
    VERBATIM)
endfunction()

set(_next_files ${payload_files})
list(TRANSFORM _next_files REPLACE "^agent/tovrin-service=.*$"
  "agent/tovrin-service=$<TARGET_FILE:tovrin-service-next>")
list(TRANSFORM _next_files REPLACE "^agent/tovrin-ui=.*$"
  "agent/tovrin-ui=$<TARGET_FILE:tovrin-ui-next>")
halcyra_payload_variant(next FILES ${_next_files}
  DEPENDS HalcyraRemote halcyra-core tovrin-service-next tovrin-ui-next ${payload_engine_targets})
halcyra_payload_variant(bad FILES ${payload_files}
  DEPENDS HalcyraRemote halcyra-core tovrin-service tovrin-ui ${payload_engine_targets})

# The built payloads' test checks these two as well.
if(TARGET desktopinstall_payload_test)
  target_compile_definitions(desktopinstall_payload_test PRIVATE
    HALCYRA_PAYLOAD_NEXT_DIR="${PROJECT_BINARY_DIR}/payload-next"
    HALCYRA_PAYLOAD_BAD_DIR="${PROJECT_BINARY_DIR}/payload-bad"
    HALCYRA_NEXT_VERSION_TEXT="${HALCYRA_NEXT_VERSION_TEXT}")
  add_dependencies(desktopinstall_payload_test payload-next payload-bad)
endif()
