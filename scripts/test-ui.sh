#!/usr/bin/env bash
# The page's tests: vitest (pure modules) and the browser tests (chromium against the built page,
# the real backend and the test doubles). Usage: scripts/test-ui.sh BUILD_DIR. Browser test files run
# UI_JOBS at a time (half the cores, at least two); a file that fails is run once more, alone, and its
# second run counts. Each failure is named on a line
# "test-ui: ... FAILED", a file that passed only the second time on "test-ui: ... passed only when run
# again". Ends with "QV-RESULT <passed> <failed>".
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
    for (const f of r.testResults)
      for (const t of f.assertionResults)
        if (t.status === "failed") console.error(`test-ui: vitest ${t.fullName} FAILED`);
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
  # Browser test files run side by side (each starts its own backend, doubles and browser on free
  # ports with profiles of its own), UI_JOBS at a time.
  jobs=${UI_JOBS:-$(( $(nproc) > 2 ? $(nproc) / 2 : 2 ))}
  # browser_file FILE TAP: runs one test file, its TAP output into TAP.
  # A file that hangs is ended after FILE_LIMIT seconds (the longest file takes a few minutes).
  browser_file() {
    QV_BUILD_DIR="$build" timeout -k 10 "${FILE_LIMIT:-900}" node --test --test-concurrency=1 --test-reporter=tap "$1" >"$2" 2>&1
  }
  # counts TAP: "passed failed" of one run (failed or cancelled; 0 1 when no counts came).
  counts() {
    local p f c
    p=$(grep -E '^# pass [0-9]+' "$1" | tail -1 | awk '{print $3}')
    f=$(grep -E '^# fail [0-9]+' "$1" | tail -1 | awk '{print $3}')
    c=$(grep -E '^# cancelled [0-9]+' "$1" | tail -1 | awk '{print $3}')
    if [ -n "$p" ] && [ -n "$f" ]; then echo "$p $((f + ${c:-0}))"; else echo "0 1"; fi
  }
  files=(tests/browser/*.test.mjs)
  # Files that take longest start first.
  slow=(tests/browser/desktop_terminal.test.mjs tests/browser/desktop_frame.test.mjs tests/browser/views.test.mjs)
  ordered=()
  for file in "${slow[@]}"; do [ -e "$file" ] && ordered+=("$file"); done
  for file in "${files[@]}"; do [[ " ${slow[*]} " == *" $file "* ]] || ordered+=("$file"); done
  for file in "${ordered[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    browser_file "$file" "$tmp/$(basename "$file").tap" &
  done
  wait
  for file in "${ordered[@]}"; do
    tap="$tmp/$(basename "$file").tap"
    echo "----- $file"
    cat "$tap"
    read -r p f < <(counts "$tap")
    if [ "$f" -gt 0 ]; then
      echo "test-ui: $file did not pass; running it once more"
      browser_file "$file" "$tap"
      cat "$tap"
      read -r p f < <(counts "$tap")
      if [ "$f" -eq 0 ]; then
        echo "test-ui: $file passed only when run again"
      else
        grep -E '^ *not ok ' "$tap" | sed -E "s|^ *not ok [0-9]+ - |test-ui: $file: |; s|\$| FAILED|"
      fi
    fi
    passed=$((passed + p)); failed=$((failed + f))
  done
  echo "test-ui: screenshots in test-artifacts/browser/"
fi

echo "QV-RESULT $passed $failed"
[ "$failed" -eq 0 ]
