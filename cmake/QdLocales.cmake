# The locales the phone names (its default language and those of its
# translations), made with localedef into <build>/locale. In simulation the
# program reads them through LOCPATH, so a fresh Debian needs no locale of its
# own configured (the host's locale settings are never touched).
#
# Each entry: <name as the settings give it>|<locale source>|<character map>.
set(QD_LOCALES
    "en_US.iso88591|en_US|ISO-8859-1"
)
set(QD_LOCALE_DIR ${CMAKE_BINARY_DIR}/locale)

find_program(QD_LOCALEDEF localedef)
set(_outputs "")
if(QD_LOCALEDEF)
    foreach(_entry ${QD_LOCALES})
        string(REPLACE "|" ";" _fields "${_entry}")
        list(GET _fields 0 _name)
        list(GET _fields 1 _source)
        list(GET _fields 2 _charmap)
        set(_out ${QD_LOCALE_DIR}/${_name}/LC_CTYPE)
        # localedef answers 1 for warnings about the sources, which do not matter
        # here; the output file decides.
        add_custom_command(OUTPUT ${_out}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${QD_LOCALE_DIR}
            COMMAND sh -c "\"$0\" -i \"$1\" -f \"$2\" \"$3\" || true; test -s \"$3/LC_CTYPE\""
                    ${QD_LOCALEDEF} ${_source} ${_charmap} ${QD_LOCALE_DIR}/${_name}
            COMMENT "Making the locale ${_name}"
            VERBATIM)
        list(APPEND _outputs ${_out})
    endforeach()
else()
    message(WARNING "localedef not found: the phone's locales are not made")
endif()
add_custom_target(qd_locales ALL DEPENDS ${_outputs})
