# mhash computes the SHA-256 digest that the firmware device checks.
find_library(QD_MHASH_LIB mhash REQUIRED)
target_link_libraries(${QD_TARGET} PUBLIC ${QD_MHASH_LIB})
