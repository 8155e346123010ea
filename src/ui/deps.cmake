# curses draws the screens into the terminal's pseudo-terminal.
find_library(QD_NCURSES_LIB ncurses REQUIRED)
find_path(QD_NCURSES_INCLUDE curses.h REQUIRED)
target_include_directories(${QD_TARGET} PUBLIC ${QD_NCURSES_INCLUDE})
target_link_libraries(${QD_TARGET} PUBLIC ${QD_NCURSES_LIB})
