#!/bin/sh
# The benchmark's --check: a program that takes 20 ms longer than the real
# one to start must miss the real-size target and make the exit status 1,
# and every target line must say held or missed.
#   check_test.sh BENCH QUORVEL
set -u
bench=$1 program=$2
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
printf '#!/bin/sh\nsleep 0.02\nexec "%s" "$@"\n' "$program" >"$dir/slow"
chmod +x "$dir/slow"
status=0
"$bench" --check "$dir/slow" 1 >"$dir/report" || status=$?
cat "$dir/report"
targets=$(sed -n '/^Targets/,/^$/p' "$dir/report" | grep -c '^  ')
decided=$(grep -cE '^  .*  (held|missed)$' "$dir/report")
if [ "$status" -ne 1 ] || ! grep -qE '^  real-size: wall .*missed$' "$dir/report" ||
    [ "$targets" -ne "$decided" ] || [ "$targets" -lt 8 ]; then
    echo "expected status 1, the real-size target missed and every target held or missed (status $status)"
    exit 1
fi
