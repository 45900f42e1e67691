# Warnings per target: pelmar_warnings(target...) gives each of our targets the same set;
# PELMAR_WERROR (on in CI) turns them into errors. Targets of other projects get none.
option(PELMAR_WERROR "Treat compiler warnings as errors" OFF)

function(pelmar_warnings)
  foreach(t ${ARGN})
    target_compile_options(${t} PRIVATE -Wall -Wextra -Wno-unused-parameter
                           $<$<BOOL:${PELMAR_WERROR}>:-Werror>)
  endforeach()
endfunction()
