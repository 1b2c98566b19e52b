# Sourced by the scripts that install Debian packages (deps.sh, fuzz.sh).
#
#   qv_apt_get WHO ARGS...   runs apt-get ARGS (as root, or through $SUDO)
#
# On a freshly booted machine unattended upgrades or another apt run often
# hold the package manager's lock for a minute or two. Then qv_apt_get says
# so in one line, naming the holder, and tries again every QV_APT_LOCK_STEP
# seconds (default 5) for up to QV_APT_LOCK_WAIT seconds (default 600); past
# that, and on any other failure, it prints apt-get's own message and returns
# apt-get's status. WHO prefixes its line ("deps", "fuzz").
qv_apt_get() {
  local who=$1
  shift
  local wait=${QV_APT_LOCK_WAIT:-600} step=${QV_APT_LOCK_STEP:-5} waited=0 said=0 rc holder
  local err
  err=$(mktemp)
  while :; do
    rc=0
    DEBIAN_FRONTEND=noninteractive ${SUDO:-} apt-get "$@" 2>"$err" || rc=$?
    if [ "$rc" -ne 0 ] && [ "$waited" -lt "$wait" ] &&
      grep -qE "Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock" "$err"; then
      if [ "$said" -eq 0 ]; then
        holder=$(sed -n 's/.*Could not get lock \([^ ]*\)\. It is held by process \([0-9]* ([^)]*)\).*/process \2 holds \1/p' "$err" | head -n 1)
        echo "$who: waiting for the package manager (${holder:-another apt or dpkg run holds its lock}) to run apt-get $* (at most ${wait} s)"
        said=1
      fi
      sleep "$step"
      waited=$((waited + step))
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return "$rc"
  done
}
