#!/bin/sh
# Writes its address line and ends at once.
echo ":${1:-4321}"
exit 0
