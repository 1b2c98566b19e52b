#!/bin/sh
# Installs the suite's udev rules where udev reads them: the VFIO group files
# and the sysfs resource files of the suite's PCI cards and the FTDI
# accessories go to group "qv", which is created when missing. Run the copy
# in <prefix>/libexec/qv (an installed suite) or <build>/libexec/qv (a build
# tree), beside the rules made from the card table.
#
#   install-udev.sh [--dest DIR] [--no-reload]
#
# Needs root. --dest puts the rule file elsewhere (default /etc/udev/rules.d);
# --no-reload leaves udev and the group alone.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
rules=$here/70-qv.rules
dest=/etc/udev/rules.d
reload=1
while [ $# -gt 0 ]; do
  case $1 in
    --dest) dest=$2; shift ;;
    --no-reload) reload=0 ;;
    -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

[ -f "$rules" ] || {
  echo "no rule file at $rules: run the install-udev.sh of a build tree (<build>/libexec/qv)" >&2
  echo "or of an installed suite (<prefix>/libexec/qv)" >&2
  exit 1
}
mkdir -p "$dest"
install -m 0644 "$rules" "$dest/70-qv.rules"
echo "installed $dest/70-qv.rules"
[ $reload -eq 1 ] || exit 0

if ! getent group qv >/dev/null; then
  groupadd --system qv
  echo "created group qv: add the users with 'usermod -aG qv <user>' (they log in again)"
fi
udevadm control --reload
udevadm trigger --subsystem-match=vfio --subsystem-match=usb --subsystem-match=pci
echo "udev rules reloaded"
