#!/usr/bin/env bash
# Installs the npm packages that package-lock.json pins, unless node_modules already holds
# exactly those.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")"
readonly stamp=node_modules/.installed-package-lock.json

if [[ -f "$stamp" ]] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --no-audit --no-fund
cp package-lock.json "$stamp"
