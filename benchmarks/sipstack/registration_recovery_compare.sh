#!/usr/bin/env bash
# Runs the registration recovery scenarios with two builds of sipstack_registration_recovery_benchmark
# turn about (before, after, before, after), each run a process of its own, and prints each run's
# figures:
#   benchmarks/sipstack/registration_recovery_compare.sh <before-binary> <after-binary> [rounds]
# About 25 minutes with two rounds (the idle scenario runs 5 minutes per run).
set -euo pipefail
before=$1
after=$2
rounds=${3:-2}
for scenario in "restart 20" "closing 30" "idle 300"; do
  for round in $(seq "$rounds"); do
    for side in before after; do
      echo "$side, round $round: $("${!side}" $scenario)"
    done
  done
done
