#!/bin/sh
# Reports its handshake variables and one extra entry on standard error.
env | grep -E '^(VARDEX_PLUGIN_|HOSTPLUGIN_EXTRA=)' | sort | sed 's/^/env /' >&2
echo ":4321"
exec sleep 30
