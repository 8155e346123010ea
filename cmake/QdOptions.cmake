# Compiler and linker options shared by every target of the project.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

add_compile_options(-Wall -Wextra -g -fno-omit-frame-pointer -funwind-tables -pthread
                    -ffp-contract=off -fno-fast-math)
add_link_options(-rdynamic -pthread)

if(QD_WERROR)
    add_compile_options(-Werror)
endif()

if(QD_SANITIZE)
    string(REPLACE ";" "," _qd_san "${QD_SANITIZE}")
    add_compile_options(-fsanitize=${_qd_san})
    add_link_options(-fsanitize=${_qd_san})
    if("undefined" IN_LIST QD_SANITIZE)
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
endif()

if(QD_FUZZ_ENGINE)
    # Coverage feedback for libFuzzer in every library; the fuzz targets link the engine.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
