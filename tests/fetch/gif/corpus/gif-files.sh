#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lists the GIFs that Debian's packages of the corpus ship, one path a line: pictures made by
# many encoders over many years, none of them here. Packages not installed list nothing.
set -euo pipefail
for package in pidgin-themes famfamfam-flag-gif; do
    dpkg-query -L "$package" 2>/dev/null | grep '\.gif$' || true
done | sort -u
