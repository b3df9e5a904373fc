#!/usr/bin/env bash
# Installs what is missing, builds, and starts flashmon.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
ensure_packages "${flashmon_packages[@]}"
build_flashmon build >/dev/null
exec build/bin/flashmon "$@"
