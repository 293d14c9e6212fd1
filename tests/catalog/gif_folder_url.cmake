# SPDX-License-Identifier: MIT
# Prints "valid" or "invalid" for -DADDRESS=... by the build's own check of the GIF folder.
# Usage: cmake -DADDRESS=<address> -P gif_folder_url.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/VelquinGifFolder.cmake)
velquin_is_gif_folder_url("${ADDRESS}" valid)
if(valid)
    message(NOTICE "valid")
else()
    message(NOTICE "invalid")
endif()
