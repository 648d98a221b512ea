#!/usr/bin/env bash
# The thread-driving suites under AddressSanitizer and UndefinedBehavior-
# Sanitizer, in a folder of their own (the argument, or the main build
# folder's name with "-asan"); see scripts/sanitized-suites.sh.
exec bash "$(dirname "$0")/../sanitized-suites.sh" address "$@"
