#!/bin/sh
# Writes its address line, then ends after a moment (a plugin that crashes
# once the host has connected).
echo ":$1"
sleep "${2:-0.3}"
exit 3
