# The osip parser library (libosip2-dev) parses and prints SIP header values and SDP;
# only its parser part is used, not its transaction layer.
find_library(QD_OSIPPARSER2_LIB osipparser2 REQUIRED)
find_path(QD_OSIPPARSER2_INCLUDE osipparser2/osip_parser.h REQUIRED)
target_include_directories(${QD_TARGET} PUBLIC ${QD_OSIPPARSER2_INCLUDE})
target_link_libraries(${QD_TARGET} PUBLIC ${QD_OSIPPARSER2_LIB})
# mhash computes the MD5 of digest authentication.
find_library(QD_MHASH_LIB mhash REQUIRED)
target_link_libraries(${QD_TARGET} PUBLIC ${QD_MHASH_LIB})
