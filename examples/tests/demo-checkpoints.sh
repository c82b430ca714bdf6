#!/usr/bin/env bash
# demo-checkpoints.sh DEMO
# The demo keeps its work: SIGINT mid-run leaves a checkpoint that --resume
# continues to the planned end; a checkpoint with flipped bytes is refused;
# an unwritable checkpoint path fails before the first step.
set -uo pipefail
demo="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
small=(--molecules 216 --equilibration 0 --interval 10 --precision single)

# 1. Interrupted with SIGINT: a checkpoint and the exit status 130.
"$demo" "${small[@]}" --steps 100000 --checkpoint "$work/run.chk" >"$work/run.out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  grep -q "production" "$work/run.out" 2>/dev/null && break
  sleep 0.1
done
sleep 1
kill -INT "$pid"
wait "$pid"
status=$?
[ "$status" -eq 130 ] || { cat "$work/run.out"; fail "interrupted demo exited with $status, not 130"; }
grep -q "Interrupted by SIGINT at step" "$work/run.out" || fail "no interruption line"
[ -s "$work/run.chk" ] || fail "no checkpoint after SIGINT"
[ ! -e "$work/run.chk.tmp" ] || fail "temporary checkpoint left behind"
step=$(sed -n 's/.*Interrupted by SIGINT at step \([0-9]*\).*/\1/p' "$work/run.out")

# 2. --resume continues from that step (to the planned end: 20 more steps here).
"$demo" --resume "$work/run.chk" --steps 20 --interval 10 --checkpoint "$work/run2.chk" >"$work/resume.out" 2>&1 \
  || { cat "$work/resume.out"; fail "resume failed"; }
grep -q "Resumed from $work/run.chk at step $step," "$work/resume.out" || { cat "$work/resume.out"; fail "resume did not start at step $step"; }
grep -q "checkpoint .*(step $((step+20)))" "$work/resume.out" || fail "resumed run did not end at step $((step+20))"

# 3. Four flipped bytes in the middle: refused, nothing run.
cp "$work/run.chk" "$work/bad.chk"
size=$(stat -c %s "$work/bad.chk")
printf '\xde\xad\xbe\xef' | dd of="$work/bad.chk" bs=1 seek=$((size/2)) conv=notrunc status=none
if "$demo" --resume "$work/bad.chk" --steps 10 --checkpoint "$work/run3.chk" >"$work/bad.out" 2>&1; then
  fail "a damaged checkpoint was resumed"
fi
grep -q "is damaged or truncated" "$work/bad.out" || { cat "$work/bad.out"; fail "no damage message"; }
head -c $((size-100)) "$work/run.chk" > "$work/short.chk"
if "$demo" --resume "$work/short.chk" --steps 10 --checkpoint "$work/run3.chk" >"$work/short.out" 2>&1; then
  fail "a truncated checkpoint was resumed"
fi

# 4. An unwritable checkpoint path fails before any work.
if "$demo" "${small[@]}" --steps 10 --checkpoint "$work/no/such/dir/x.chk" >"$work/unwritable.out" 2>&1; then
  fail "an unwritable checkpoint path was accepted"
fi
grep -q "cannot write the checkpoint file" "$work/unwritable.out" || { cat "$work/unwritable.out"; fail "no message"; }
! grep -q "Production" "$work/unwritable.out" || fail "the run started before the path was checked"

# 5. A box larger than the machine's memory fails early, naming the size
#    (10 million molecules need far more than a test machine has).
memory_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
if [ "$memory_kb" -lt 60000000 ]; then
  if timeout 60 "$demo" --molecules 10000000 --steps 1 --checkpoint "$work/big.chk" >"$work/big.out" 2>&1; then
    fail "a box larger than the memory was accepted"
  fi
  grep -q "needs about .* GiB of memory" "$work/big.out" || { cat "$work/big.out"; fail "no memory message"; }
fi
echo "demo checkpoints: interruption, resume, damage and unwritable path behave"
