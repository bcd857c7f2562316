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
endif()
