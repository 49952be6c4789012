#!/bin/sh
# Rejects the start as a plugin started by hand does.
echo "ERROR: rejected the handshake" >&2
exit 1
