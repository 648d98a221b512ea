#!/usr/bin/env bash
# The thread-driving suites under ThreadSanitizer, in a folder of their own
# (the argument, or the main build folder's name with "-tsan"); see
# scripts/sanitized-suites.sh.
exec bash "$(dirname "$0")/../sanitized-suites.sh" thread "$@"
