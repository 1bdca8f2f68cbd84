# `cmake --install build --prefix P` gives a tree that runs without the build folder: the terminal
# programs in P/bin and the shared libraries in P/lib find each other by relative run paths, and the
# guest program is installed beside every program that starts machines (P/bin, and the helper in
# the application directory, whose per-VM copies take it along). The application directory itself
# and the main program's rules are in app/CMakeLists.txt.
foreach(program quenby pelkovm-guest pelkovm-restore-image pelkovm-feed PelkoVMHelper)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()

# Helper copies live in VM bundles anywhere, so the helper application carries what its programs
# need: the guest program beside the helper, the shared libraries in Contents/Frameworks.
set(pelko_helper_contents
    ${CMAKE_INSTALL_LIBDIR}/pelkovm/PelkoVM.app/Contents/PlugIns/Helpers/PelkoVMHelper.app/Contents)
foreach(program PelkoVMHelper pelkovm-guest)
    set_property(TARGET ${program} APPEND PROPERTY BUILD_RPATH "\$ORIGIN/../Frameworks")
    set_property(TARGET ${program} PROPERTY INSTALL_RPATH "\$ORIGIN/../Frameworks;\$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endforeach()
# Each library finds the other beside it, in lib as in Frameworks.
set_target_properties(PelkoPlatform PelkoPlatformWidgets PelkoVMKit PelkoVMKitWidgets PROPERTIES INSTALL_RPATH "\$ORIGIN")
install(TARGETS pelkovm-guest RUNTIME DESTINATION ${pelko_helper_contents}/MacOS)
install(TARGETS PelkoPlatform PelkoPlatformWidgets PelkoVMKit PelkoVMKitWidgets
        LIBRARY DESTINATION ${pelko_helper_contents}/Frameworks)
# Every VM bundle gets a copy of the installed helper application too: as in the build's
# (cmake/AppBundle.cmake), its programs and libraries go without debug information, unless this is
# a Debug build. These rules run after the ones that installed them.
if(CMAKE_STRIP AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    install(CODE "
        file(GLOB parts \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${pelko_helper_contents}/MacOS/*\"
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${pelko_helper_contents}/Frameworks/*\")
        message(STATUS \"Stripping the helper application's programs and libraries\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \${parts} COMMAND_ERROR_IS_FATAL ANY)
    ")
endif()
