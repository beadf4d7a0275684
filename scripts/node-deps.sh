#!/usr/bin/env bash
# Installs the pinned page-test packages (playwright-core drives Debian's chromium).
if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
