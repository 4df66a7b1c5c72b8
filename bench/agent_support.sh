# Shared by the benchmark scripts (sourced; they define die and $tmp).

# await_agent PID PORT_FILE: waits up to 5 s for the agent just started as PID to write its port into
# PORT_FILE; sets agent_port. Dies with the agent's log ($tmp/agent.log) when it ends first.
await_agent() {
  local pid=$1 port_file=$2
  for _ in $(seq 100); do
    [ -s "$port_file" ] && break
    kill -0 "$pid" 2>/dev/null || die "the agent did not start: $(cat "$tmp/agent.log")"
    sleep 0.05
  done
  [ -s "$port_file" ] || die "the agent wrote no port within 5 seconds"
  agent_port=$(cat "$port_file")
}
