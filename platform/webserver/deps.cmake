# libmicrohttpd parses HTTP and manages the connections; the server runs it from
# its own select loop (no threads of the library's).
find_library(QD_MICROHTTPD_LIB microhttpd REQUIRED)
find_path(QD_MICROHTTPD_INCLUDE microhttpd.h REQUIRED)
target_include_directories(${QD_TARGET} PRIVATE ${QD_MICROHTTPD_INCLUDE})
target_link_libraries(${QD_TARGET} PUBLIC ${QD_MICROHTTPD_LIB})
