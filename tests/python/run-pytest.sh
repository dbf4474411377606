#!/bin/sh
# Runs one file of the Python package's tests with pytest: run-pytest.sh PYTHON FILE.
# Exits 77 (CTest's skip) when pytest is missing or collected no test (pytest's exit code
# 5), naming the reason; otherwise with pytest's own status.
python=$1
file=$2
if ! "$python" -c 'import pytest' 2>/dev/null; then
  echo "pytest is missing for $python (Debian: apt-get install python3-pytest); skipped"
  exit 77
fi
cd "$(dirname "$file")" || exit 1
"$python" -m pytest -p no:cacheprovider -q -rs --tb=short "$file"
status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest collected no test from $file; skipped"
  exit 77
fi
exit "$status"
