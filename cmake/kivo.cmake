# Shared helpers for every folder's CMakeLists.

# Warnings (and, with KIVO_WERROR, errors) for our own targets only; third-party
# headers come in as SYSTEM includes through pkg-config imported targets.
function(kivo_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused
                                           -Woverloaded-virtual -Wimplicit-fallthrough)
  if(KIVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# add_subdirectory for folders that carry a CMakeLists.txt; lets the tree grow
# folder by folder.
macro(kivo_add_subdirectory_if_present dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endmacro()
