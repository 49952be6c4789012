#!/bin/sh
# Never writes an address line.
exec sleep 30
