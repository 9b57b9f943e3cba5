#!/usr/bin/env bash
# Our tunnel as a row of the throughput harness (see bench/README.md):
#   ours.sh tls|quic up|down
# `up` starts the fake node with a TUN device in $QM_NODE_NS on
# $QM_NODE_UNDERLAY, then in $QM_CLIENT_NS the real daemon ferrowin (state and
# socket under $QM_WORK) and asks it for a tunnel to that node as the app
# would; the node welcomes the client with the address $QM_CLIENT_TUN. Our
# client never routes the benchmarking range through a tunnel (it stays on the
# machine's own network), so the harness's target $QM_NODE_TUN gets a host
# route via the tunnel's device here. `down` ends the processes by PID and
# waits for them, so the daemon releases its device, rules and table.
# Programs come from $QUILLMERE_BUILD_DIR (default: build/ of this checkout).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${QUILLMERE_BUILD_DIR:-$here/../../build}
transport=${1:-}
action=${2:-}
case "$transport" in
tls) node_transport=(); start_transport=() ;;
quic) node_transport=(--transport quic); start_transport=(--quic) ;;
*) echo "usage: ours.sh tls|quic up|down" >&2; exit 2 ;;
esac
port=443
device=qmtun0

wait_for() {  # wait_for SECONDS COMMAND...: polls every 0.1 s
    local tries=$(($1 * 10)) i; shift
    for ((i = 0; i < tries; i++)); do "$@" && return 0; sleep 0.1; done
    return 1
}

case "$action" in
up)
    node_der="$QM_WORK/node.der"
    echo "+ ip netns exec $QM_NODE_NS $QM_TASKSET quillmere-perf-node --listen $QM_NODE_UNDERLAY:$port --tun-addr $QM_NODE_TUN/30 --client-addr $QM_CLIENT_TUN --certificate-out \$QM_WORK/node.der ${node_transport[*]} &"
    ip netns exec "$QM_NODE_NS" $QM_TASKSET "$build/bench/perf/quillmere-perf-node" \
        --listen "$QM_NODE_UNDERLAY:$port" --tun-addr "$QM_NODE_TUN/30" --client-addr "$QM_CLIENT_TUN" \
        --certificate-out "$node_der" "${node_transport[@]}" </dev/null >"$QM_WORK/node.log" 2>&1 &
    echo $! >> "$QM_PIDFILE"
    wait_for 10 test -s "$node_der" || { echo "the node did not start" >&2; cat "$QM_WORK/node.log" >&2; exit 1; }

    # The harness switches IPv6 off in its namespaces; the tunnel's device
    # carries an IPv6 address too, so devices made from now on get it back
    # (the daemon gives its device no link-local address).
    echo "+ ip netns exec $QM_CLIENT_NS sysctl -qw net.ipv6.conf.default.disable_ipv6=0"
    ip netns exec "$QM_CLIENT_NS" sysctl -qw net.ipv6.conf.default.disable_ipv6=0

    mkdir -p -m 700 "$QM_WORK/ferrowin"
    export FERROWIN_STATE_DIR="$QM_WORK/ferrowin" FERROWIN_SOCKET="$QM_WORK/ferrowin.sock"
    echo "+ FERROWIN_STATE_DIR=\$QM_WORK/ferrowin FERROWIN_SOCKET=\$QM_WORK/ferrowin.sock ip netns exec $QM_CLIENT_NS $QM_TASKSET ferrowin &"
    ip netns exec "$QM_CLIENT_NS" $QM_TASKSET "$build/tunnel/daemon/ferrowin" </dev/null >"$QM_WORK/ferrowin.log" 2>&1 &
    echo $! >> "$QM_PIDFILE"
    wait_for 10 test -S "$FERROWIN_SOCKET" || { echo "ferrowin did not start" >&2; cat "$QM_WORK/ferrowin.log" >&2; exit 1; }

    echo "+ ip netns exec $QM_CLIENT_NS quillmere-perf-start --socket \$QM_WORK/ferrowin.sock --node $QM_NODE_UNDERLAY:$port --certificate \$QM_WORK/node.der ${start_transport[*]}"
    if ! ip netns exec "$QM_CLIENT_NS" "$build/bench/perf/quillmere-perf-start" --socket "$FERROWIN_SOCKET" \
        --node "$QM_NODE_UNDERLAY:$port" --certificate "$node_der" "${start_transport[@]}" >"$QM_WORK/start.log" 2>&1; then
        cat "$QM_WORK/start.log" "$QM_WORK/ferrowin.log" >&2
        exit 1
    fi
    echo "+ ip -n $QM_CLIENT_NS route add $QM_NODE_TUN/32 dev $device"
    ip -n "$QM_CLIENT_NS" route add "$QM_NODE_TUN/32" dev "$device"
    ;;
down)
    pids=()
    while read -r p; do [ -n "$p" ] && pids+=("$p"); done < "$QM_PIDFILE"
    # The daemon first, so it stops the tunnel while the node still answers.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null || true
        wait_for 5 bash -c '! kill -0 "$1" 2>/dev/null' _ "${pids[i]}" || kill -KILL "${pids[i]}" 2>/dev/null || true
    done
    ip netns exec "$QM_CLIENT_NS" sysctl -qw net.ipv6.conf.default.disable_ipv6=1 || true
    ip -n "$QM_CLIENT_NS" link show "$device" >/dev/null 2>&1 && echo "# $device still present after down" || true
    ;;
*)
    echo "usage: ours.sh tls|quic up|down" >&2
    exit 2
    ;;
esac
