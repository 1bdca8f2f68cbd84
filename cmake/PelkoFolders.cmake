# One folder is one unit: its *.cpp files build the product, its *Test.cpp and
# *TestSupport.cpp files build the folder's one test executable.

function(pelko_folder_sources dir out_product out_tests)
    file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
    set(product "")
    set(tests "")
    foreach(f IN LISTS all)
        if(f MATCHES "(Test|TestSupport)\\.cpp$")
            list(APPEND tests ${f})
        else()
            list(APPEND product ${f})
        endif()
    endforeach()
    set(${out_product} ${product} PARENT_SCOPE)
    set(${out_tests} ${tests} PARENT_SCOPE)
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
    gtest_discover_tests(${T_NAME}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        # Each case is named by its table's generator alone, not followed by a dump of its value.
        NO_PRETTY_VALUES
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120)
endfunction()
