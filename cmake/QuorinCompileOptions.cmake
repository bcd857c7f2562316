# Options every target of the project is built with.
add_compile_options(-Wall -Wextra -Wpedantic -Werror)

# __FILE__ appears in the debug log: record paths relative to the repository root so that log
# lines read the same on every machine.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(QUORIN_SANITIZE)
  set(QUORIN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                             -fno-omit-frame-pointer)
  add_compile_options(${QUORIN_SANITIZER_FLAGS})
  add_link_options(${QUORIN_SANITIZER_FLAGS})
elseif(QUORIN_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# quorin_link_fully(<shared library>) refuses undefined symbols at link time, so a missing
# platform function shows when the library is built rather than when it is loaded. clang leaves
# the sanitizer runtime to the executable, so a sanitized clang build cannot check this.
function(quorin_link_fully target)
  if(NOT (QUORIN_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
