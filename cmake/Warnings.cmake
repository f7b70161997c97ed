# SPDX-License-Identifier: MIT
# Strict warnings for our own targets; errors in CI.
function(kiroru_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wold-style-cast -Woverloaded-virtual -Wnon-virtual-dtor
        -Wshadow -Wcast-qual -Wformat=2)
    if(KIRORU_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

if(KIRORU_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(KIRORU_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
