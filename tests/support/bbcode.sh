# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The tag the program copies and drags for the GIF at the address given, as
# EmoticonCatalog::bbCode forms it; sourced by the end-to-end tests and the benchmark.
bbcode_tag() {
    printf '[img]%s[/img]' "$1"
}
