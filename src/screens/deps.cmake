# The curses menu library (narrow, like ncurses itself) for the menu framework.
find_library(QD_MENU_LIB menu REQUIRED)
target_link_libraries(${QD_TARGET} PUBLIC ${QD_MENU_LIB})
