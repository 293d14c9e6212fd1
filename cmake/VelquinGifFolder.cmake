# SPDX-License-Identifier: MIT
# Sets result to TRUE when address can be the GIF folder, FALSE otherwise: an absolute http:// or
# https:// address of plain URL characters ending in ForumGif/. The address is pasted verbatim
# into forum posts and compiled into the program as a C string. The program checks addresses
# chosen at run time with its own copy of this rule; tests/catalog/gif-folder-addresses.txt holds
# both to the same answers.
function(velquin_is_gif_folder_url address result)
    if("${address}" MATCHES
       "^https?://([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?/([A-Za-z0-9._~%!$&'()*+,;=:@-]+/)*ForumGif/$")
        set(${result} TRUE PARENT_SCOPE)
    else()
        set(${result} FALSE PARENT_SCOPE)
    endif()
endfunction()
