# Message catalogues: every po/<lang>.po becomes <build>/share/locale/<lang>/LC_MESSAGES/
# pelmar.mo, the same layout as an installed program, so the player finds them beside
# itself (bin/../share/locale) in the build tree and installed alike.
find_program(MSGFMT msgfmt REQUIRED)
set(po_files ${CMAKE_SOURCE_DIR}/po/zh_CN.po)  # one line per language
set(mo_files "")
foreach(po ${po_files})
  get_filename_component(lang ${po} NAME_WE)
  set(mo_dir ${CMAKE_BINARY_DIR}/share/locale/${lang}/LC_MESSAGES)
  set(mo ${mo_dir}/pelmar.mo)
  add_custom_command(OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${mo_dir}
    COMMAND ${MSGFMT} --check --output-file=${mo} ${po}
    DEPENDS ${po} COMMENT "Compiling the ${lang} messages" VERBATIM)
  list(APPEND mo_files ${mo})
  install(FILES ${mo} DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${lang}/LC_MESSAGES)
endforeach()
add_custom_target(pelmar_translations ALL DEPENDS ${mo_files})
