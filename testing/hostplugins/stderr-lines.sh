#!/bin/sh
# Writes many lines to standard error, an empty one and a final piece
# without a line end, then its address line; stays until killed.
i=1
while [ $i -le 500 ]; do echo "err $i"; i=$((i + 1)); done >&2
echo "" >&2
printf 'tail piece' >&2
echo ":4321"
exec sleep 30
