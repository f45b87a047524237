#!/bin/sh
# Compiles through ccache, except precompiled headers: a .gch holds the absolute paths of
# the tree that made it, and the cache (whose base directory makes paths relative) would
# serve one clone's header to another, which then includes every header twice.
ccache=$1
shift
for arg in "$@"; do
  case $arg in
    *.gch) exec "$@" ;;
  esac
done
exec "$ccache" "$@"
