#!/bin/bash
# The farm test: boardsim boards behind ser2net on loopback, flashed and checked by LAVA
# (lava-run, no server) through contrib/lava, and by labgrid's pytest plugin through
# contrib/labgrid, over raw TCP and RFC 2217. Prints a summary; exits 1 when a case fails.
#
#   tests/farm/run.sh                 # after a build in build/
#   FLASHMON_BIN=/some/bin tests/farm/run.sh
set -u

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${FLASHMON_BIN:-$ROOT/build/bin}
SAMPLES=${FLASHMON_SAMPLES:-$ROOT/build/samples}
PY=/usr/bin/python3
WORK=$(mktemp -d /tmp/flashmon-farm-XXXXXX)
PIDS=()
declare -a SUMMARY=()
FAILED=0

cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    if [ "$FAILED" = 0 ] && [ -z "${FARM_KEEP:-}" ]; then rm -rf "$WORK"; else echo "farm: files kept in $WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for need in "$BIN/flashmon" "$BIN/boardsim" "$SAMPLES/sample.srec"; do
    [ -e "$need" ] || { echo "farm: $need is missing (build first: source scripts/deps.sh; build_flashmon build)"; exit 2; }
done
# The engines: without them the test is skipped (77), not failed; ./test.sh installs them.
skip() { echo "farm: skipped: $*"; FAILED=0; exit 77; }
[ -x /usr/sbin/ser2net ] || skip "ser2net is not installed (Debian: ser2net)"
[ -x /usr/bin/lava-run ] || skip "lava-run is not installed (Debian: lava-dispatcher)"
$PY -c 'import labgrid, pytest' 2>/dev/null || skip "labgrid or pytest is missing for $PY (Debian: python3-labgrid python3-pytest)"
# lava-run keeps each job's files under this folder, whoever runs it.
lava_tmp=/var/lib/lava/dispatcher/tmp
[ -w "$lava_tmp" ] || { echo "farm: $lava_tmp is not writable: run as root, or make it writable for $(id -un)"; exit 2; }

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

listening() {  # true while something listens on 127.0.0.1:$1
    local hex
    hex=$(printf ':%04X' "$1")
    grep -q "0100007F$hex 00000000:0000 0A" /proc/net/tcp
}

# start_board NAME [boardsim options]: a boardsim behind its own ser2net. Sets BOARD_PID,
# BOARD_PTY, RAW_URL, RFC_URL and BOARD_OUT (the flash boardsim writes when a download completes).
start_board() {
    local name=$1; shift
    local dir=$WORK/$name
    mkdir -p "$dir"
    BOARD_OUT=$dir/flash.bin
    "$BIN/boardsim" --autoboot 2 --countdown-ms 500 --erase-ms 100 --output "$BOARD_OUT" "$@" \
        >"$dir/pty" 2>"$dir/boardsim.log" &
    BOARD_PID=$!
    PIDS+=("$BOARD_PID")
    for _ in $(seq 100); do [ -s "$dir/pty" ] && break; sleep 0.05; done
    local pty rfc raw
    pty=$(head -n1 "$dir/pty")
    [ -n "$pty" ] || { echo "farm: boardsim did not start (see $dir/boardsim.log)"; return 1; }
    BOARD_PTY=$pty
    rfc=$(free_port); raw=$(free_port)
    while [ "$raw" = "$rfc" ]; do raw=$(free_port); done
    cat >"$dir/ser2net.yaml" <<EOF
%YAML 1.1
---
connection: &rfc2217
  accepter: telnet(rfc2217),tcp,127.0.0.1,$rfc
  connector: serialdev,$pty,57600n81,local
  options:
    kickolduser: true
connection: &raw
  accepter: tcp,127.0.0.1,$raw
  connector: serialdev,$pty,57600n81,local
  options:
    kickolduser: true
EOF
    /usr/sbin/ser2net -n -c "$dir/ser2net.yaml" -P "$dir/ser2net.pid" >"$dir/ser2net.log" 2>&1 &
    PIDS+=("$!")
    for _ in $(seq 200); do listening "$rfc" && listening "$raw" && break; sleep 0.05; done
    listening "$rfc" && listening "$raw" || { echo "farm: ser2net did not listen (see $dir/ser2net.log)"; return 1; }
    RAW_URL=socket://127.0.0.1:$raw
    RFC_URL=rfc2217://127.0.0.1:$rfc
}

stop_board() { kill "$BOARD_PID" 2>/dev/null; }

record() {  # record NAME ok|FAIL DETAIL
    SUMMARY+=("$(printf '%-28s %-4s %s' "$1" "$2" "$3")")
    [ "$2" = ok ] || FAILED=1
}

# The LAVA cases: name | boardsim options | image | port (raw/rfc) | flashmon's status | what else
LAVA_CASES=(
    "lava good image|                 |sample.srec       |raw|0|byte-exact shell"
    "lava good image rfc2217|         |small.srec        |rfc|0|byte-exact shell"
    "lava line too long|              |long_records.srec |raw|4|"
    "lava erase given up|--erase-failures 4|sample.srec  |raw|6|"
)

job_id=$(( $$ * 100 ))  # lava-run keeps its files under /var/lib/lava/dispatcher/tmp/<id>
run_lava_case() {
    local name=$1 opts=$2 image=$3 port=$4 want=$5 checks=$6
    local slug=${name// /-}
    start_board "$slug" $opts || { record "$name" FAIL "the board did not start"; return; }
    local dir=$WORK/$slug url=$RAW_URL
    [ "$port" = rfc ] && url=$RFC_URL
    cat >"$dir/device.jinja2" <<EOF
{% extends 'flashmon-board.jinja2' %}
{% set flashmon_port = '$url' %}
{% set hard_reset_command = 'kill -USR1 $BOARD_PID' %}
{% set flashmon_command = '$BIN/flashmon' %}
{% set flashmon_timeout = 20 %}
EOF
    if ! $PY "$ROOT/tests/farm/render.py" "$dir/device.jinja2" "$ROOT/contrib/lava" "$ROOT/tests/farm/lava" \
        >"$dir/device.yaml" 2>"$dir/render.log"; then
        record "$name" FAIL "the device dictionary did not render: $(tail -n1 "$dir/render.log")"
        stop_board; return
    fi
    sed "s#file:///srv/images/board.srec#file://$SAMPLES/$image#" "$ROOT/contrib/lava/flash-and-shell.yaml" >"$dir/job.yaml"
    job_id=$((job_id + 1))
    timeout 180 lava-run --job-id "$job_id" --output-dir "$dir/lava" --device "$dir/device.yaml" "$dir/job.yaml" \
        >"$dir/job.log" 2>&1
    local rc=$?
    stop_board
    local log=$dir/job.log problems=()
    # flashmon's own last line, as the job log shows it
    local got
    got=$(grep -o 'flashmon: exit status [0-9]*' "$log" | tail -n1 | grep -o '[0-9]*$')
    [ "$got" = "$want" ] || problems+=("flashmon's exit status in the job log: '${got:-none}', wanted $want")
    if [ "$want" = 0 ]; then
        [ "$rc" = 0 ] || problems+=("lava-run ended with $rc")
        grep -q '"case": "job", "definition": "lava", "result": "pass"' "$log" || problems+=("the job did not pass")
    else
        grep -q '"case": "job", "definition": "lava".*"result": "fail"' "$log" || problems+=("the job did not fail")
        grep -q "Unable to flash the device" "$log" || problems+=("no flasher error in the job log")
    fi
    case " $checks " in *" byte-exact "*)
        local bin=$SAMPLES/${image%.srec}.bin
        cmp -s "$BOARD_OUT" "$bin" || problems+=("the board's flash differs from $bin") ;;
    esac
    case " $checks " in *" shell "*)
        grep -q '"case": "version", "definition": "0_board-shell".*"result": "pass"' "$log" &&
            grep -q '"lvl": "target", "msg": "boardsim 1.0"' "$log" ||
            problems+=("the shell test did not see the board's answer") ;;
    esac
    if [ ${#problems[@]} = 0 ]; then
        record "$name" ok "exit status $got${checks:+, $checks}"
    else
        record "$name" FAIL "$(IFS=';'; echo "${problems[*]}") (log: $log)"
    fi
}

trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; echo "${s%"${s##*[![:space:]]}"}"; }

for row in "${LAVA_CASES[@]}"; do
    IFS='|' read -r name opts image port want checks <<<"$row"
    run_lava_case "$(trim "$name")" "$(trim "$opts")" "$(trim "$image")" "$(trim "$port")" "$(trim "$want")" "$(trim "$checks")"
done

# labgrid: the same pytest file against a board over raw TCP, RFC 2217 and its own
# pseudo-terminal (a RawSerialPort, as a local adapter would be); and a board that talks all
# through a large image (more than a pipe holds of board lines on flashmon's standard output).
# name | transport | boardsim options | image
LABGRID_CASES=(
    "labgrid raw       |raw    |                 |sample.srec"
    "labgrid rfc2217   |rfc2217|                 |sample.srec"
    "labgrid pty       |pty    |                 |sample.srec"
    "labgrid chatty    |raw    |--chatter 1      |large.srec"
)
for row in "${LABGRID_CASES[@]}"; do
    IFS='|' read -r name transport opts image <<<"$row"
    name=$(trim "$name"); transport=$(trim "$transport"); opts=$(trim "$opts"); image=$(trim "$image")
    slug=${name// /-}
    start_board "$slug" $opts || { record "$name" FAIL "the board did not start"; continue; }
    dir=$WORK/$slug
    url=$RAW_URL
    [ "$transport" = rfc2217 ] && url=$RFC_URL
    port=${url##*:}
    [ "$transport" = pty ] && port=$BOARD_PTY
    $PY "$ROOT/tests/farm/labgrid_env.py" "$ROOT/contrib/labgrid/boardsim-env.yaml" "$dir/env.yaml" \
        "$port" "$transport" "$BOARD_PID" "$BIN/flashmon" "$SAMPLES/$image" \
        "$ROOT/contrib/labgrid/flashmon_labgrid.py"
    FARM_FLASH_OUT=$BOARD_OUT FARM_IMAGE_BIN=$SAMPLES/${image%.srec}.bin \
    PYTHONPATH=$ROOT/contrib/labgrid${PYTHONPATH:+:$PYTHONPATH} \
        timeout 90 $PY -m pytest -p no:cacheprovider -q \
        --lg-env "$dir/env.yaml" "$ROOT/contrib/labgrid/test_board.py" \
        >"$dir/pytest.log" 2>&1
    rc=$?
    stop_board
    if [ $rc = 0 ]; then record "$name" ok "$(tail -n1 "$dir/pytest.log")"
    else record "$name" FAIL "pytest ended with $rc (log: $dir/pytest.log)"; fi
done

echo "farm summary:"
printf '  %s\n' "${SUMMARY[@]}"
[ "$FAILED" = 0 ] && echo "farm: all passed" || echo "farm: FAILED"
exit "$FAILED"
