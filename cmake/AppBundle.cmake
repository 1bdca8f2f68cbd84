# Assembles the application directory build/PelkoVM.app in the shape the applications expect:
# the main program at Contents/MacOS/PelkoVM, the helper application at
# Contents/PlugIns/Helpers/PelkoVMHelper.app (its executable in Contents/MacOS, the guest program
# beside it, the shared libraries in Contents/Frameworks) and the guest tools image at
# Contents/Resources/PelkoTools.dmg. The per-VM helper copies are made from here, so the
# executables are copied in, never linked, and every VM bundle carries one: the helper's programs
# and libraries are copied without their debug information and symbol tables (a few MiB instead of
# well over 100), which stay in build/bin and build/lib for a debugger. A Debug build keeps them
# in the copy too.

set(PELKO_APP_DIR ${CMAKE_BINARY_DIR}/PelkoVM.app)
set(PELKO_HELPER_APP_DIR ${PELKO_APP_DIR}/Contents/PlugIns/Helpers/PelkoVMHelper.app)
set(PELKO_TOOLS_IMAGE ${PROJECT_SOURCE_DIR}/resources/PelkoTools.dmg CACHE FILEPATH
    "The guest tools image, supplied from outside; a blank 1 MiB image stands in while there is none")
set(app_stage ${CMAKE_BINARY_DIR}/app-bundle)

if(EXISTS ${PELKO_TOOLS_IMAGE})
    set(tools_image ${PELKO_TOOLS_IMAGE})
else()
    set(tools_image ${app_stage}/PelkoTools.dmg)
    if(NOT EXISTS ${tools_image})
        file(MAKE_DIRECTORY ${app_stage})
        execute_process(COMMAND truncate -s 1M ${tools_image} COMMAND_ERROR_IS_FATAL ANY)
    endif()
endif()

# Each part of the helper application, redone only when its target was rebuilt.
set(helper_parts)
foreach(part PelkoVMHelper:MacOS pelkovm-guest:MacOS PelkoPlatform:Frameworks PelkoPlatformWidgets:Frameworks
             PelkoVMKit:Frameworks PelkoVMKitWidgets:Frameworks)
    string(REPLACE ":" ";" part ${part})
    list(GET part 0 target)
    list(GET part 1 folder)
    # A copy's path is an output and may not name the target's file through it.
    if(folder STREQUAL "Frameworks")
        set(copy ${PELKO_HELPER_APP_DIR}/Contents/${folder}/${CMAKE_SHARED_LIBRARY_PREFIX}${target}${CMAKE_SHARED_LIBRARY_SUFFIX})
    else()
        set(copy ${PELKO_HELPER_APP_DIR}/Contents/${folder}/${target})
    endif()
    if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR NOT CMAKE_STRIP)
        set(copy_command ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${copy})
    else()
        # --strip-unneeded keeps what the dynamic linker needs (the libraries' exported symbols).
        set(copy_command ${CMAKE_STRIP} --strip-unneeded -o ${copy} $<TARGET_FILE:${target}>)
    endif()
    add_custom_command(OUTPUT ${copy}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PELKO_HELPER_APP_DIR}/Contents/${folder}
        COMMAND ${copy_command}
        DEPENDS ${target}
        COMMENT "Copying ${target} into PelkoVMHelper.app"
        VERBATIM)
    list(APPEND helper_parts ${copy})
endforeach()

add_custom_target(pelko_app_bundle ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PELKO_APP_DIR}/Contents/Resources
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${tools_image}
                                                  ${PELKO_APP_DIR}/Contents/Resources/PelkoTools.dmg
    DEPENDS ${helper_parts}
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
