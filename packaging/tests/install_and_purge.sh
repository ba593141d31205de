#!/usr/bin/env bash
# Installs the package with apt and purges it again, as on a user's system, inside a mount
# namespace of its own whose /usr, /etc and /var are overlays on a scratch tmpfs: the machine's
# own system never changes. Checks that apt installs it; that its menu entry and AppStream file
# pass their validators and the menu's database learns the entry (the fakton:// handler); that
# the installed fakton-cli answers --version with the package's version; that no program names
# the folder it was built in; that the installed fakton-app starts under Xvfb to its ready page
# with its own daemon (start_installed.sh); and that the purge leaves none of its files and no
# trace in the menu's database. Root only.
set -euo pipefail
deb="$(realpath "$1")"
if [ -z "${FAKTON_IN_SCRATCH_SYSTEM:-}" ]; then
  exec env FAKTON_IN_SCRATCH_SYSTEM=1 unshare --mount --propagation private "$0" "$deb"
fi
fail() {
  echo "install_and_purge: $*" >&2
  exit 1
}
scratch="$(mktemp -d)"
mount -t tmpfs tmpfs "$scratch"
for dir in usr etc var; do
  mkdir -p "$scratch/$dir/upper" "$scratch/$dir/work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$scratch/$dir/upper,workdir=$scratch/$dir/work" "/$dir"
done
export DEBIAN_FRONTEND=noninteractive
# The manual pages' index is not what is checked here, and rebuilding it is most of an install.
rm -f /var/lib/man-db/auto-update
here="$(cd "$(dirname "$0")" && pwd)"
mimeinfo=/usr/share/applications/mimeinfo.cache

apt-get install -y -qq --no-install-recommends "$deb" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "apt could not install $deb"; }
[ "$(dpkg-query -W -f='${Status}' fakton)" = "install ok installed" ] || fail "dpkg does not list fakton as installed"
version="$(dpkg-query -W -f='${Version}' fakton)"
said="$(/usr/bin/fakton-cli --version)" || fail "the installed /usr/bin/fakton-cli does not run"
case "$said" in "fakton $version" | "fakton $version "*) ;; *) fail "fakton-cli --version says '$said', the package is $version" ;; esac
# The programs find one another beside themselves: no path of the build is compiled in.
source_root="$(cd "$here/../.." && pwd -P)"
for program in /usr/lib/fakton/*; do
  ! strings -a "$program" | grep -qF "$source_root" || fail "$program names the build's folder $source_root"
done
desktop-file-validate /usr/share/applications/pl.quell.fakton.desktop || fail "the menu entry does not validate"
appstreamcli validate --no-net /usr/share/metainfo/pl.quell.fakton.metainfo.xml >/dev/null ||
  fail "the AppStream file does not validate"
grep -q "^x-scheme-handler/fakton=.*pl.quell.fakton.desktop" "$mimeinfo" ||
  fail "the menu's database does not name pl.quell.fakton.desktop for fakton://"
"$here/../../desktop/tests/with_display.sh" "$here/start_installed.sh" /usr/bin/fakton-app \
  2> >(grep -v "^dbus-daemon\|SpiRegistry" >&2)
dpkg -L fakton >"$scratch/files"

apt-get purge -y -qq fakton >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log" >&2; fail "apt could not purge fakton"; }
left=()
while read -r path; do
  if [ -L "$path" ] || [ -f "$path" ]; then left+=("$path"); fi
done <"$scratch/files"
for dir in /usr/lib/fakton /usr/share/doc/fakton; do [ ! -e "$dir" ] || left+=("$dir"); done
[ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"
! grep -q "pl.quell.fakton" "$mimeinfo" 2>/dev/null || fail "the menu's database still names pl.quell.fakton.desktop"
echo "install_and_purge: $(basename "$deb") installed with apt, started, and purged without leftovers"
