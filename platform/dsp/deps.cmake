# bcg729 for the simulated DSP's G.729 encoders and decoders.
find_library(QD_BCG729_LIB bcg729 REQUIRED)
find_path(QD_BCG729_INCLUDE bcg729/encoder.h REQUIRED)
target_include_directories(${QD_TARGET} PUBLIC ${QD_BCG729_INCLUDE})
target_link_libraries(${QD_TARGET} PUBLIC ${QD_BCG729_LIB})
