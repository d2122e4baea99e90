#!/usr/bin/env bash
# Stops the wine server of a prefix and removes the folder that server kept its socket in. Wine
# makes one for each prefix, "server-<device>-<inode>" of the prefix folder in a private
# /tmp/wine-XXXXXX of the user's, and leaves it there once the server has gone, so every prefix a
# test run made would stay behind in /tmp.
#   stop-server.sh PREFIX WINESERVER
prefix=$1 wineserver=$2
[ -d "$prefix" ] || exit 0
WINEPREFIX=$prefix WINEDEBUG=-all "$wineserver" -k 2>/dev/null
WINEPREFIX=$prefix WINEDEBUG=-all "$wineserver" -w 2>/dev/null
name=$(printf 'server-%x-%x' "$(stat -c %d "$prefix")" "$(stat -c %i "$prefix")")
for folder in /tmp/wine-*/"$name"; do
  [ -d "$folder" ] && [ ! -L "$folder" ] && [ -O "$folder" ] || continue
  rm -rf "$folder"
  rmdir "$(dirname "$folder")" 2>/dev/null
done
exit 0
