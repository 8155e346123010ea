# GMP for the Diffie-Hellman big integers, mhash for the HMAC-SHA-1 of the MIKEY
# key derivation.
find_library(QD_GMP_LIB gmp REQUIRED)
find_path(QD_GMP_INCLUDE gmp.h REQUIRED)
find_library(QD_MHASH_LIB mhash REQUIRED)
find_path(QD_MHASH_INCLUDE mhash.h REQUIRED)
target_include_directories(${QD_TARGET} PUBLIC ${QD_GMP_INCLUDE} ${QD_MHASH_INCLUDE})
target_link_libraries(${QD_TARGET} PUBLIC ${QD_GMP_LIB} ${QD_MHASH_LIB})
# libsrtp2 for SRTP; its AES-ICM cipher also keys and encrypts our SRTCP.
find_library(QD_SRTP_LIB srtp2 REQUIRED)
find_path(QD_SRTP_INCLUDE srtp2/srtp.h REQUIRED)
target_include_directories(${QD_TARGET} PUBLIC ${QD_SRTP_INCLUDE})
target_link_libraries(${QD_TARGET} PUBLIC ${QD_SRTP_LIB})
