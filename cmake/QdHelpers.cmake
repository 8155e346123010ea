# qd_add_library_chain(dir1 name1 dir2 name2 ...)
#   One static library per folder. Sources are the folder's *.cpp/*.c files
#   (recursively), except src/app/main.cpp which builds the program. Each library
#   links the one listed before it, so the link line follows the dependency order.
function(qd_add_library_chain)
    set(_prev "")
    set(_args ${ARGN})
    list(LENGTH _args _n)
    math(EXPR _last "${_n} - 1")
    foreach(_i RANGE 0 ${_last} 2)
        math(EXPR _j "${_i} + 1")
        list(GET _args ${_i} _dir)
        list(GET _args ${_j} _name)
        file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/${_dir}/*.cpp ${PROJECT_SOURCE_DIR}/${_dir}/*.c)
        list(FILTER _srcs EXCLUDE REGEX "/src/app/main\\.cpp$")
        # A library folder nested in another (src/diag/srpc in src/diag) keeps its own sources.
        foreach(_k RANGE 0 ${_last} 2)
            list(GET _args ${_k} _other)
            string(FIND "${_other}" "${_dir}/" _pos)
            if(_pos EQUAL 0)
                list(FILTER _srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/${_other}/")
            endif()
        endforeach()
        if(NOT _srcs)
            message(FATAL_ERROR "${_dir} has no source; add a placeholder")
        endif()
        add_library(${_name} STATIC ${_srcs})
        target_include_directories(${_name} PUBLIC ${PROJECT_SOURCE_DIR}/${_dir})
        # Headers are included by folder path too ("esl/esl_string.h", "sim/sim_path.h").
        target_include_directories(${_name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/platform ${PROJECT_SOURCE_DIR})
        target_link_libraries(${_name} PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
        if(_prev)
            target_link_libraries(${_name} PUBLIC ${_prev})
        endif()
        if(EXISTS ${PROJECT_SOURCE_DIR}/${_dir}/deps.cmake)
            # A folder lists its outside libraries here (GMP, ncurses, ...).
            set(QD_TARGET ${_name})
            include(${PROJECT_SOURCE_DIR}/${_dir}/deps.cmake)
        endif()
        set(_prev ${_name})
    endforeach()
    set(QD_TOP_LIBRARY ${_prev} PARENT_SCOPE)
endfunction()

# qd_add_gtest(NAME name SOURCES ... [LIBS ...] [LABELS ...])
#   A GoogleTest binary whose tests are discovered and each run as its own process
#   (much of the system is process-wide state). A label "lock-<name>" (a fixed port,
#   say) keeps the tests that carry it from running at the same time.
function(qd_add_gtest)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE qd_test_support ${T_LIBS} ${QD_TOP_LIBRARY}
                          GTest::gmock GTest::gtest_main)
    target_compile_definitions(${T_NAME} PRIVATE
        QD7_BINARY="$<TARGET_FILE:qd7>"
        QD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(${T_NAME} qd7)
    # Properties that are lists (several labels, several environment variables)
    # do not survive gtest_discover_tests' PROPERTIES; a script run after the
    # discovered tests are defined sets them instead.
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_LIST ${T_NAME}_TESTS
                         PROPERTIES TIMEOUT 300)
    set(_locks "")
    foreach(_l ${T_LABELS})
        if(_l MATCHES "^lock-")
            list(APPEND _locks ${_l})
        endif()
    endforeach()
    set(_script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
    file(WRITE ${_script}
        "if(${T_NAME}_TESTS)\n"
        "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES\n"
        "    LABELS \"${T_LABELS}\"\n"
        "    RESOURCE_LOCK \"${_locks}\"\n"
        "    ENVIRONMENT \"ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1;TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp\")\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
endfunction()

# qd_add_test_folder(dir)
#   Every *_test.cpp under dir becomes one test binary named after its folder and
#   file. A line "// test-labels: root netns" near the top adds labels; the label
#   "unit" is used when there is none.
function(qd_add_test_folder dir)
    file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    foreach(_t ${_tests})
        file(RELATIVE_PATH _rel ${CMAKE_CURRENT_SOURCE_DIR} ${_t})
        string(REGEX REPLACE "\\.cpp$" "" _name "${_rel}")
        string(REPLACE "/" "_" _name "test_${_name}")
        file(STRINGS ${_t} _lab REGEX "^// test-labels:" LIMIT_COUNT 1)
        set(_labels "")
        if(_lab)
            string(REGEX REPLACE "^// test-labels:[ ]*" "" _lab "${_lab}")
            string(REGEX REPLACE "[ ]+" ";" _labels "${_lab}")
        endif()
        qd_add_gtest(NAME ${_name} SOURCES ${_t} LABELS ${_labels})
    endforeach()
endfunction()
