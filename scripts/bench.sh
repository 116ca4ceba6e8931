#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/) and prints, side by side from
# one run, what the built program costs against the floor of the same job:
#   start-up   corv version                 vs a C program printing a line
#   one get    corv get <password Target>   vs curl making the same POST to
#                                              the same test vault
#   run relay  corv run -- cat <200 MB>     vs cat <file> | cat
#              (20 values to mask)
#   git fill   git credential fill through  vs corv get of the same api-key
#              corv git-credential
# and the masker alone in GB/s. Timings are means over alternating runs, so
# load on the machine hits both sides alike. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-bench -G Ninja -DCORV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG" >/dev/null
cmake --build build-bench --target process_bench cli_bench startup_bench corv

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# No session bus: the enrolled throw-away configuration keeps its token in
# a file, as on a CI machine.
env -u DBUS_SESSION_BUS_ADDRESS build-bench/bench/process_bench \
  --benchmark_format=json --benchmark_out="$out/process.json" --benchmark_out_format=json \
  >/dev/null
build-bench/bench/cli_bench --benchmark_filter=MaskerAlone \
  --benchmark_out="$out/masker.json" --benchmark_out_format=json >/dev/null

python3 - "$out/process.json" "$out/masker.json" <<'PY'
import json, sys

process = json.load(open(sys.argv[1]))
masker = json.load(open(sys.argv[2]))
names = {
    "BM_StartupVersusTrivialC": ("start-up: corv version", "C program"),
    "BM_GetVersusCurl": ("one get: corv get", "curl POST"),
    "BM_RunVersusPlainPipe": ("run relay: corv run -- cat 200 MB", "cat | cat"),
    "BM_GitCredentialFillVersusGet": ("git credential fill via corv", "corv get"),
}
print(f"{'measure':40} {'floor':>12} {'corv':>12} {'ratio':>7}")
for b in process["benchmarks"]:
    key = b["name"].split("/")[0]
    if key == "BM_ParallelGets" and "error_occurred" not in b:
        _, procs, every = b["name"].split("/")[:3]
        rotation = f"a successor every {every} requests" if every != "0" else "no rotation"
        print(f"parallel gets: {procs:>2} processes at once, {rotation}: "
              f"{b['runs_per_s']:.0f} runs/s, {b['failed']:.0f} failed")
        continue
    if key not in names or "error_occurred" in b:
        if "error_occurred" in b:
            print(f"{b['name']}: {b.get('error_message')}")
        continue
    label, floor = names[key]
    print(f"{label:40} {b['floor_ms']:9.2f} ms {b['corv_ms']:9.2f} ms {b['ratio']:7.2f}"
          f"   (floor: {floor})")
for b in masker["benchmarks"]:
    _, chunk, wide = b["name"].split("/")[:3]
    scan = "vector scan" if wide == "1" else "portable scan"
    print(f"masker alone, {int(chunk)//1024} KiB writes, 20 values, {scan}: "
          f"{b['bytes_per_second'] / 1e9:.2f} GB/s")
PY
