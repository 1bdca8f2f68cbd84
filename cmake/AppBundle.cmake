# Assembles the application directory build/PelkoVM.app in the shape the applications expect:
# the main program at Contents/MacOS/PelkoVM, the helper application at
# Contents/PlugIns/Helpers/PelkoVMHelper.app (its executable in Contents/MacOS, the guest program
# beside it, the shared libraries in Contents/Frameworks) and the guest tools image at
# Contents/Resources/PelkoTools.dmg. The per-VM helper copies are made from here, so the
# executables are copied in, never linked.

set(PELKO_APP_DIR ${CMAKE_BINARY_DIR}/PelkoVM.app)
set(PELKO_HELPER_APP_DIR ${PELKO_APP_DIR}/Contents/PlugIns/Helpers/PelkoVMHelper.app)
set(PELKO_TOOLS_IMAGE ${PROJECT_SOURCE_DIR}/resources/PelkoTools.dmg CACHE FILEPATH
    "The guest tools image, supplied from outside; a blank 1 MiB image stands in while there is none")
set(app_stage ${CMAKE_BINARY_DIR}/app-bundle)

set(helper_executable $<TARGET_FILE:PelkoVMHelper>)

if(EXISTS ${PELKO_TOOLS_IMAGE})
    set(tools_image ${PELKO_TOOLS_IMAGE})
else()
    set(tools_image ${app_stage}/PelkoTools.dmg)
    if(NOT EXISTS ${tools_image})
        file(MAKE_DIRECTORY ${app_stage})
        execute_process(COMMAND truncate -s 1M ${tools_image} COMMAND_ERROR_IS_FATAL ANY)
    endif()
endif()

add_custom_target(pelko_app_bundle ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PELKO_HELPER_APP_DIR}/Contents/MacOS
                                               ${PELKO_APP_DIR}/Contents/Resources
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${helper_executable}
                                                  ${PELKO_HELPER_APP_DIR}/Contents/MacOS/PelkoVMHelper
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:pelkovm-guest>
                                                  ${PELKO_HELPER_APP_DIR}/Contents/MacOS/pelkovm-guest
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PELKO_HELPER_APP_DIR}/Contents/Frameworks
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:PelkoPlatform> $<TARGET_FILE:PelkoVMKit>
                                                  ${PELKO_HELPER_APP_DIR}/Contents/Frameworks
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${tools_image}
                                                  ${PELKO_APP_DIR}/Contents/Resources/PelkoTools.dmg
    COMMENT "Assembling PelkoVM.app"
    VERBATIM)
add_dependencies(pelko_app_bundle PelkoVMHelper pelkovm-guest)
if(TARGET PelkoVM)
    add_custom_command(TARGET pelko_app_bundle POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PELKO_APP_DIR}/Contents/MacOS
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:PelkoVM> ${PELKO_APP_DIR}/Contents/MacOS/PelkoVM
        VERBATIM)
    add_dependencies(pelko_app_bundle PelkoVM)
endif()
# Tests that look for the build's application directory.
foreach(test_target kit_bundle_tests peers_quenby_tests helper_runtime_tests)
    if(TARGET ${test_target})
        add_dependencies(${test_target} pelko_app_bundle)
    endif()
endforeach()
