# The site's static files and templates (qd7web/) go beside the built program,
# where the web server looks for them (the executable's folder + "/qd7web").
file(GLOB_RECURSE _qd_web_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/qd7web/*)
set(_qd_web_stamp ${CMAKE_BINARY_DIR}/qd7web.stamp)
add_custom_command(OUTPUT ${_qd_web_stamp}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_CURRENT_LIST_DIR}/qd7web ${CMAKE_BINARY_DIR}/qd7web
    COMMAND ${CMAKE_COMMAND} -E touch ${_qd_web_stamp}
    DEPENDS ${_qd_web_files}
    COMMENT "Copying the web site's files to qd7web")
add_custom_target(qd_web_files DEPENDS ${_qd_web_stamp})
add_dependencies(${QD_TARGET} qd_web_files)
