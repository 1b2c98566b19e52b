#!/bin/sh
# Lists the suite's PCI cards in this machine (scaler, step-motor,
# detector-control and photon-counting cards, by the ids of the drivers'
# tables) and binds the chosen ones to vfio-pci, so that the programs reach
# them through VFIO; --undo gives them back to the kernel's own choice.
#
#   scripts/bind-vfio.sh               list the cards, their driver and IOMMU group
#   scripts/bind-vfio.sh --all         bind every card of the suite to vfio-pci
#   scripts/bind-vfio.sh 0000:02:03.0  bind the named cards
#   scripts/bind-vfio.sh --undo [--all | card ...]
#
# Binding needs root. QV_SYSFS_ROOT moves the sysfs root (default /sys).
set -eu

SYS=${QV_SYSFS_ROOT:-/sys}
DEVICES=$SYS/bus/pci/devices

usage() {
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}

# The family of a card by vendor and subsystem ("" when it is not one of the suite's).
family() {
  vendor=$1 subvendor=$2 subdevice=$3
  case $vendor in 0x10b5 | 0x11e3) ;; *) return 0 ;; esac
  case "$subdevice:$subvendor" in
    0x1171:0x10b5) echo scaler ;;
    0x120a:*) echo step-motor ;;
    0x1206:*) echo detector-control ;;
    0x12[0-9a-f][0-9a-f]:*) echo photon-counting ;;
  esac
}

read_id() { tr 'A-F' 'a-f' <"$1" 2>/dev/null || echo none; }

# Lines "card family vendor:device subsystem driver group" for the suite's cards.
cards() {
  [ -d "$DEVICES" ] || return 0
  for dir in "$DEVICES"/*; do
    [ -e "$dir/vendor" ] || continue
    card=${dir##*/}
    vendor=$(read_id "$dir/vendor")
    fam=$(family "$vendor" "$(read_id "$dir/subsystem_vendor")" "$(read_id "$dir/subsystem_device")")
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
    echo "the kernel command line (intel_iommu=on or amd_iommu=on), then reboot."
  fi
}

is_suite_card() { cards | awk -v c="$1" '$1 == c { found = 1 } END { exit !found }'; }

bind() {
  card=$1
  dir=$DEVICES/$card
  [ -w "$dir/driver_override" ] || { echo "$card: cannot write $dir/driver_override (run as root)" >&2; return 1; }
  if [ -L "$dir/driver" ]; then
    old=$(basename "$(readlink "$dir/driver")")
    if [ "$old" = vfio-pci ]; then
      echo "$card: already bound to vfio-pci"
      return 0
    fi
    echo "$card" >"$dir/driver/unbind"
  fi
  echo vfio-pci >"$dir/driver_override"
  [ -d "$SYS/bus/pci/drivers/vfio-pci" ] || modprobe vfio-pci 2>/dev/null || true
  echo "$card" >"$SYS/bus/pci/drivers_probe"
  group=$(basename "$(readlink "$dir/iommu_group" 2>/dev/null || echo none)")
  echo "$card: bound to vfio-pci (IOMMU group $group, /dev/vfio/$group)"
}

unbind() {
  card=$1
  dir=$DEVICES/$card
  [ -w "$dir/driver_override" ] || { echo "$card: cannot write $dir/driver_override (run as root)" >&2; return 1; }
  if [ -L "$dir/driver" ] && [ "$(basename "$(readlink "$dir/driver")")" = vfio-pci ]; then
    echo "$card" >"$dir/driver/unbind"
  fi
  # An empty override gives the card back to the kernel's own choice of driver.
  echo >"$dir/driver_override"
  echo "$card" >"$SYS/bus/pci/drivers_probe" 2>/dev/null || true
  echo "$card: given back (vfio-pci unbound)"
}

undo=0
all=0
chosen=""
for arg in "$@"; do
  case $arg in
    -h | --help) usage ;;
    --undo) undo=1 ;;
    --all) all=1 ;;
    -*) echo "unknown option $arg" >&2; usage 2 ;;
    *) chosen="$chosen $arg" ;;
  esac
done

if [ $all -eq 0 ] && [ -z "$chosen" ]; then
  [ $undo -eq 0 ] || { echo "--undo needs --all or the cards to give back" >&2; exit 2; }
  list
  exit 0
fi
[ $all -eq 0 ] || chosen=$(cards | awk '{ print $1 }')
status=0
for card in $chosen; do
  if ! is_suite_card "$card"; then
    echo "$card: not a card of the suite (see scripts/bind-vfio.sh without arguments)" >&2
    status=1
    continue
  fi
  if [ $undo -eq 1 ]; then unbind "$card" || status=1; else bind "$card" || status=1; fi
done
exit $status
