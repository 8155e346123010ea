# curses draws the screens into the terminal's pseudo-terminal.
find_library(QD_NCURSES_LIB ncurses REQUIRED)
find_path(QD_NCURSES_INCLUDE curses.h REQUIRED)
target_include_directories(${QD_TARGET} PUBLIC ${QD_NCURSES_INCLUDE})
target_link_libraries(${QD_TARGET} PUBLIC ${QD_NCURSES_LIB})
# Its form library (narrow, like ncurses itself) for the screens with fields.
find_library(QD_FORM_LIB form REQUIRED)
target_link_libraries(${QD_TARGET} PUBLIC ${QD_FORM_LIB})

# The phone display's terminal description "qd7", compiled into the folder
# "terminfo" beside the program, where the phone's terminal looks first.
find_program(QD_TIC tic REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/terminfo/q/qd7
    COMMAND ${QD_TIC} -x -o ${PROJECT_BINARY_DIR}/terminfo ${PROJECT_SOURCE_DIR}/src/ui/qd7.terminfo
    DEPENDS ${PROJECT_SOURCE_DIR}/src/ui/qd7.terminfo VERBATIM)
add_custom_target(qd_terminfo ALL DEPENDS ${PROJECT_BINARY_DIR}/terminfo/q/qd7)
add_dependencies(${QD_TARGET} qd_terminfo)
