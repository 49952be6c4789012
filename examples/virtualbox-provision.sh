#!/bin/sh
# Runs on the machine being built, after the guest additions ISO arrived.
set -e
echo "VirtualBox $(cat "$HOME/.vbox_version")"
ls -l "$HOME/VBoxGuestAdditions.iso"
