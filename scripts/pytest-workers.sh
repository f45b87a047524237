#!/usr/bin/env bash
# Prints how many pytest-xdist workers the Python tests run on: NORVANTA_PYTEST_WORKERS
# where it is set, else one per core, each counted at NORVANTA_PYTEST_WORKER_GB (else
# the first argument, else 2) of the memory available (MemAvailable, or a memory
# cgroup's limit less its usage where that is less).
set -uo pipefail
if [ -n "${NORVANTA_PYTEST_WORKERS:-}" ]; then
  echo "$NORVANTA_PYTEST_WORKERS"
  exit 0
fi
kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
if max=$(cat /sys/fs/cgroup/memory.max 2>/dev/null) && [ "$max" != max ] \
   && cur=$(cat /sys/fs/cgroup/memory.current 2>/dev/null) && [ $(((max - cur) / 1024)) -lt "$kb" ]; then
  kb=$(((max - cur) / 1024))
fi
awk -v kb="$kb" -v gb="${NORVANTA_PYTEST_WORKER_GB:-${1:-2}}" -v cores="$(nproc)" \
  'BEGIN { n = int(kb / 1048576 / gb); if (n > cores) n = cores; if (n < 1) n = 1; print n }'
