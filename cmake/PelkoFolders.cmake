# One folder is one unit: its *.cpp files build the product, its *Test.cpp files build the
# folder's one test executable, and its *TestSupport.cpp files (fixtures that tests of other folders
# may use too) build its layer's test-support library, compiled once for every test that uses them.

# pelko_folder_sources(<dir> <out_product> <out_tests> [<out_support>])
# Without <out_support>, the folder's test support is built into its own test executable.
function(pelko_folder_sources dir out_product out_tests)
    file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
    set(product "")
    set(tests "")
    set(support "")
    foreach(f IN LISTS all)
        if(f MATCHES "TestSupport\\.cpp$" AND ARGC GREATER 3)
            list(APPEND support ${f})
        elseif(f MATCHES "(Test|TestSupport)\\.cpp$")
            list(APPEND tests ${f})
        else()
            list(APPEND product ${f})
        endif()
    endforeach()
    set(${out_product} ${product} PARENT_SCOPE)
    set(${out_tests} ${tests} PARENT_SCOPE)
    if(ARGC GREATER 3)
        set(${ARGV3} ${support} PARENT_SCOPE)
    endif()
endfunction()

# pelko_test_support(NAME <library> SOURCES <files> LIBS <libs>)
# A layer's test-support library; nothing when tests are off or the layer has no support.
function(pelko_test_support)
    cmake_parse_arguments(S "" "NAME" "SOURCES;LIBS" ${ARGN})
    if(NOT PELKO_BUILD_TESTS OR NOT S_SOURCES)
        return()
    endif()
    add_library(${S_NAME} STATIC ${S_SOURCES})
    target_include_directories(${S_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${S_NAME} PUBLIC ${S_LIBS} GTest::gtest GTest::gmock)
endfunction()

# pelko_folder_tests(NAME <exe> SOURCES <files> LIBS <libs> [GUI])
# GUI tests get a QApplication, the others a QCoreApplication; all run offscreen.
function(pelko_folder_tests)
    cmake_parse_arguments(T "GUI" "NAME" "SOURCES;LIBS" ${ARGN})
    if(NOT PELKO_BUILD_TESTS OR NOT T_SOURCES)
        return()
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    if(T_GUI)
        target_link_libraries(${T_NAME} PRIVATE pelko_gui_test_main)
    else()
        target_link_libraries(${T_NAME} PRIVATE pelko_test_main)
    endif()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
    # A sanitized build runs several times slower (its children too, and the kill-at-every-step
    # tests start dozens), so its cases get the sanitized test preset's limit, not the usual one.
    if(PELKO_SANITIZE)
        set(timeout 600)
    else()
        set(timeout 120)
    endif()
    gtest_discover_tests(${T_NAME}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        # Each case is named by its table's generator alone, not followed by a dump of its value.
        NO_PRETTY_VALUES
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT ${timeout})
endfunction()
