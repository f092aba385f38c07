# scene-helpers.sh: sourced by the scripts that stage simulated modules and
# our update server inside a network namespace (demo-in-netns.sh,
# armhf-tool-check.sh). Needs $work, a fresh directory; everything started
# through these helpers is stopped, and $work removed, on exit. They set
# variables rather than print: a helper run in $(...) would start its
# program in a subshell, out of reach of the cleanup.
pids=()

scene_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap scene_cleanup EXIT

# The first line of a started program's output, within 10 s.
first_line() {
  local file=$1
  for _ in $(seq 100); do
    [ -s "$file" ] && { head -n 1 "$file"; return 0; }
    sleep 0.1
  done
  echo "no answer in $file" >&2
  return 1
}

# start_update_server NATIVE_BUILD: our update server on the files under
# $work/server; sets url.
start_update_server() {
  "$1/tools/update-server/helmspire-update-server" --dir "$work/server" >"$work/server.out" 2>&1 &
  pids+=($!)
  local server
  server=$(first_line "$work/server.out")
  url="http://${server##* }/cgi/u"
}

# start_simulator NATIVE_BUILD CONFIG: simulated modules as the file
# describes; returns once they listen.
start_simulator() {
  "$1/tools/sim/helmspire-sim" "$2" >"$work/sim.out" 2>&1 &
  pids+=($!)
  first_line "$work/sim.out" >/dev/null
}
