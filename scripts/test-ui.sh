#!/usr/bin/env bash
# The page's tests: vitest (pure modules) and the browser tests (chromium against the built page,
# the real backend and the test doubles). Usage: scripts/test-ui.sh BUILD_DIR. Ends with
# "QV-RESULT <passed> <failed>".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" 2>/dev/null && pwd || echo "$root/${1:-build}")
passed=0; failed=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cd "$root/ui"
if [ ! -d node_modules ]; then
  flock .npm-install.lock npm ci --no-audit --no-fund >/dev/null || { echo "test-ui: npm ci failed"; echo "QV-RESULT 0 1"; exit 1; }
fi

# 1. vitest
node_modules/.bin/vitest run --reporter=default --reporter=json --outputFile.json="$tmp/vitest.json"
if [ -s "$tmp/vitest.json" ]; then
  read -r p f < <(node -e '
    const r = require(process.argv[1]);
    const broken = r.success === false && r.numFailedTests === 0 ? 1 : 0;
    console.log(r.numPassedTests, r.numFailedTests + broken);' "$tmp/vitest.json")
  passed=$((passed + p)); failed=$((failed + f))
else
  failed=$((failed + 1))
fi

# 2. browser tests
cd "$root"
if [ ! -f "$build/ui-dist/index.html" ]; then
  echo "test-ui: $build/ui-dist is missing (build the qv_ui target)"
  failed=$((failed + 1))
else
  mkdir -p test-artifacts/browser
  QV_BUILD_DIR="$build" node --test --test-concurrency=1 --test-reporter=tap \
    tests/browser/*.test.mjs | tee "$tmp/browser.tap"
  p=$(grep -E '^# pass [0-9]+' "$tmp/browser.tap" | tail -1 | awk '{print $3}')
  f=$(grep -E '^# fail [0-9]+' "$tmp/browser.tap" | tail -1 | awk '{print $3}')
  c=$(grep -E '^# cancelled [0-9]+' "$tmp/browser.tap" | tail -1 | awk '{print $3}')
  if [ -n "$p" ] && [ -n "$f" ]; then
    passed=$((passed + p)); failed=$((failed + f + ${c:-0}))
  else
    failed=$((failed + 1))
  fi
  echo "test-ui: screenshots in test-artifacts/browser/"
fi

echo "QV-RESULT $passed $failed"
[ "$failed" -eq 0 ]
