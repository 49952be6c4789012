#!/bin/sh
# Writes its address line late, in two pieces, with blanks and a CR.
sleep 0.3
printf '  :%s' "${1:-4321}"
sleep 0.2
printf ' \r\n'
exec sleep 30
