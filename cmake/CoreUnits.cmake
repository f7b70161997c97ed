# SPDX-License-Identifier: MIT
# Adds Qt-free units to kiroru_core. A core unit that includes a Qt header fails the
# configure step here, before the compiler would fail on the missing include path.
function(kiroru_core_sources)
    foreach(src IN LISTS ARGN)
        set(path ${CMAKE_CURRENT_SOURCE_DIR}/${src})
        file(STRINGS ${path} qt_includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](Q[A-Za-z]|qt)")
        if(qt_includes)
            message(FATAL_ERROR "core unit ${path} includes a Qt header: ${qt_includes}")
        endif()
        target_sources(kiroru_core PRIVATE ${path})
    endforeach()
endfunction()
