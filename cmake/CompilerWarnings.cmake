# Warnings for every target of the project.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wpedantic)
  if(QUELVAR_WARNINGS_AS_ERRORS)
    add_compile_options(-Werror)
  endif()
endif()
