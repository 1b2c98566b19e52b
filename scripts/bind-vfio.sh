#!/bin/sh
# Lists the suite's PCI cards in this machine (scaler, step-motor,
# detector-control and photon-counting cards: exactly the ids of the drivers'
# table, suite_cards.txt) and binds the chosen ones to vfio-pci, so that the
# programs reach them through VFIO (with DMA); --sysfs binds them to no
# driver, so that they are reached through their sysfs resource files (no
# IOMMU needed, no DMA); --undo gives them back to the kernel's own choice.
#
#   bind-vfio.sh               list the cards, their driver and IOMMU group
#   bind-vfio.sh --all         bind every card of the suite to vfio-pci
#   bind-vfio.sh 0000:02:03.0  bind the named cards
#   bind-vfio.sh --sysfs [--all | card ...]
#   bind-vfio.sh --undo [--all | card ...]
#
# Binding needs root. QV_SYSFS_ROOT moves the sysfs root (default /sys) for
# a dry run over a copy of the tree: then no module is loaded, and nothing
# outside that tree is written (no link is followed out of it).
set -eu

SYS=${QV_SYSFS_ROOT:-/sys}
DEVICES=$SYS/bus/pci/devices
here=$(cd "$(dirname "$0")" && pwd)

usage() {
  sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}

# The drivers' card table: beside the script when installed, else in the source tree.
TABLE=$here/suite_cards.txt
[ -f "$TABLE" ] || TABLE=$here/../platform/kit/suite_cards.txt
[ -f "$TABLE" ] || { echo "no card table (suite_cards.txt) beside $0" >&2; exit 1; }

# The family of a card by its four ids ("" when it is not one of the suite's).
family() {
  awk -v v="$1" -v d="$2" -v sv="$3" -v sd="$4" \
    '$1 == v && $2 == d && $3 == sv && $4 == sd { print $5; exit }' "$TABLE"
}

# Writes a value into a sysfs file; in a dry run only inside the tree.
put() {
  if [ -n "${QV_SYSFS_ROOT:-}" ]; then
    real=$(realpath -m "$2") root=$(realpath -m "$SYS")
    case $real in
      "$root"/*) ;;
      *) echo "$2 leads out of $SYS (to $real): not written" >&2; return 1 ;;
    esac
  fi
  echo "$1" >"$2"
}

read_id() { tr 'A-F' 'a-f' <"$1" 2>/dev/null || echo none; }

# Lines "card family vendor:device subsystem driver group" for the suite's cards.
cards() {
  [ -d "$DEVICES" ] || return 0
  for dir in "$DEVICES"/*; do
    [ -e "$dir/vendor" ] || continue
    card=${dir##*/}
    vendor=$(read_id "$dir/vendor")
    fam=$(family "$vendor" "$(read_id "$dir/device")" "$(read_id "$dir/subsystem_vendor")" "$(read_id "$dir/subsystem_device")")
    [ -n "$fam" ] || continue
    driver=none
    [ -L "$dir/driver" ] && driver=$(basename "$(readlink "$dir/driver")")
    group=none
    [ -L "$dir/iommu_group" ] && group=$(basename "$(readlink "$dir/iommu_group")")
    echo "$card $fam $vendor:$(read_id "$dir/device") $(read_id "$dir/subsystem_device"):$(read_id "$dir/subsystem_vendor") $driver $group"
  done
}

list() {
  found=$(cards)
  if [ -z "$found" ]; then
    echo "No card of the suite's families in this machine."
    return 0
  fi
  printf '%-14s %-17s %-14s %-14s %-10s %s\n' card family ids subsystem driver "IOMMU group"
  echo "$found" | while read -r card fam ids sub driver group; do
    printf '%-14s %-17s %-14s %-14s %-10s %s\n' "$card" "$fam" "$ids" "$sub" "$driver" "$group"
  done
  if echo "$found" | awk '$6 == "none" { exit 1 }'; then :; else
    echo "A card without an IOMMU group: turn the IOMMU on in the firmware (VT-d / AMD-Vi) and on"
    echo "the kernel command line (intel_iommu=on or amd_iommu=on), then reboot; or bind it to"
    echo "no driver (--sysfs) to reach it through its sysfs resource files (no DMA)."
  fi
}

is_suite_card() { cards | awk -v c="$1" '$1 == c { found = 1 } END { exit !found }'; }

# Takes a card from its driver (unless that is the one wanted).
release() {
  card=$1 keep=$2 dir=$DEVICES/$1
  [ -L "$dir/driver" ] || return 0
  old=$(basename "$(readlink "$dir/driver")")
  [ "$old" != "$keep" ] || return 0
  put "$card" "$dir/driver/unbind"
}

bind() {
  card=$1
  dir=$DEVICES/$card
  [ -w "$dir/driver_override" ] || { echo "$card: cannot write $dir/driver_override (run as root)" >&2; return 1; }
  if [ -L "$dir/driver" ] && [ "$(basename "$(readlink "$dir/driver")")" = vfio-pci ]; then
    echo "$card: already bound to vfio-pci"
    return 0
  fi
  # vfio-pci takes no card without an IOMMU group.
  if [ ! -L "$dir/iommu_group" ]; then
    echo "$card: has no IOMMU group: turn the IOMMU on in the firmware (VT-d / AMD-Vi) and on the" >&2
    echo "kernel command line (intel_iommu=on or amd_iommu=on), then reboot; or use --sysfs" >&2
    return 1
  fi
  release "$card" vfio-pci || return 1
  put vfio-pci "$dir/driver_override" || return 1
  if [ -z "${QV_SYSFS_ROOT:-}" ] && [ ! -d "$SYS/bus/pci/drivers/vfio-pci" ]; then
    modprobe vfio-pci 2>/dev/null || true
  fi
  put "$card" "$SYS/bus/pci/drivers_probe" || return 1
  group=$(basename "$(readlink "$dir/iommu_group")")
  echo "$card: bound to vfio-pci (IOMMU group $group, /dev/vfio/$group)"
}

# No driver at all: the card's resource files serve the programs.
to_sysfs() {
  card=$1
  dir=$DEVICES/$card
  [ -w "$dir/driver_override" ] || { echo "$card: cannot write $dir/driver_override (run as root)" >&2; return 1; }
  put none "$dir/driver_override" || return 1
  release "$card" "" || return 1
  echo "$card: bound to no driver (reached through $dir/resource*, no DMA)"
}

unbind() {
  card=$1
  dir=$DEVICES/$card
  [ -w "$dir/driver_override" ] || { echo "$card: cannot write $dir/driver_override (run as root)" >&2; return 1; }
  if [ -L "$dir/driver" ] && [ "$(basename "$(readlink "$dir/driver")")" = vfio-pci ]; then
    put "$card" "$dir/driver/unbind" || return 1
  fi
  # An empty override gives the card back to the kernel's own choice of driver.
  put "" "$dir/driver_override" || return 1
  put "$card" "$SYS/bus/pci/drivers_probe" 2>/dev/null || true
  echo "$card: given back (vfio-pci unbound)"
}

undo=0
sysfs=0
all=0
chosen=""
for arg in "$@"; do
  case $arg in
    -h | --help) usage ;;
    --undo) undo=1 ;;
    --sysfs) sysfs=1 ;;
    --all) all=1 ;;
    -*) echo "unknown option $arg" >&2; usage 2 ;;
    *) chosen="$chosen $arg" ;;
  esac
done

if [ $all -eq 0 ] && [ -z "$chosen" ]; then
  [ $undo -eq 0 ] || { echo "--undo needs --all or the cards to give back" >&2; exit 2; }
  [ $sysfs -eq 0 ] || { echo "--sysfs needs --all or the cards to bind to no driver" >&2; exit 2; }
  list
  exit 0
fi
[ $all -eq 0 ] || chosen=$(cards | awk '{ print $1 }')
status=0
for card in $chosen; do
  if ! is_suite_card "$card"; then
    echo "$card: not a card of the suite (see $0 without arguments)" >&2
    status=1
    continue
  fi
  if [ $undo -eq 1 ]; then
    unbind "$card" || status=1
  elif [ $sysfs -eq 1 ]; then
    to_sysfs "$card" || status=1
  else
    bind "$card" || status=1
  fi
done
exit $status
