#!/bin/sh
# The Debian package as an operator gets it: built by scripts/package.sh,
# unpacked with dpkg-deb -x, its programs run, its file list and control
# files checked, its systemd units verified, and `make install DESTDIR=...`
# compared with it file for file. Usage: check_package.sh SOURCE_DIR [BUILD_DIR]
# With BUILD_DIR, the package already built there by scripts/package.sh is
# the one checked, rather than one built afresh.
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if [ $# -ge 2 ]; then
    build=$2
    deb=$build/zorvik_$(sed -n 's/^#define ZORVIK_VERSION "\(.*\)"$/\1/p' "$build/common/zorvik_version.h")_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || { echo "FAIL: no package $deb"; exit 1; }
else
    build=$work/build
    deb=$(sh "$src/scripts/package.sh" "$build" 2) || { echo "FAIL: the package was not built"; exit 1; }
fi
version=$(sed -n 's/^#define ZORVIK_VERSION "\(.*\)"$/\1/p' "$build/common/zorvik_version.h")
[ "$(basename "$deb")" = "zorvik_${version}_$(dpkg --print-architecture).deb" ] ||
    fail "package named $(basename "$deb")"

root=$work/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"

for prog in zorvik_server zorvik_client zorvik_status zorvik_animate zorvik_render; do
    got=$(cd "$work" && "$root/usr/bin/$prog" --version)
    [ "$got" = "$prog $version" ] || fail "$prog --version said: $got"
    page=$root/usr/share/man/man1/$prog.1.gz
    [ -s "$page" ] || fail "no manual page for $prog"
    # Every option --help lists is in the manual page.
    for opt in $("$root/usr/bin/$prog" --help | grep -o -- '--[a-z]*' | sort -u); do
        gzip -dc "$page" | grep -q -- "$(echo "$opt" | sed 's/-/\\\\-/g')" ||
            fail "$prog.1 lacks $opt"
    done
done
[ -z "$(ls -A "$work" | grep -v -e '^build$' -e '^root$')" ] || fail "--version left files behind"

expected='./etc/zorvik/zorvik_server.conf
./usr/bin/zorvik_animate
./usr/bin/zorvik_client
./usr/bin/zorvik_render
./usr/bin/zorvik_server
./usr/bin/zorvik_status
./usr/lib/systemd/system/zorvik-client@.service
./usr/lib/systemd/system/zorvik-server.service
./usr/lib/sysusers.d/zorvik.conf
./usr/share/doc/zorvik/README.md
./usr/share/doc/zorvik/changelog.Debian.gz
./usr/share/doc/zorvik/copyright
./usr/share/doc/zorvik/zorvik_server.conf
./usr/share/man/man1/zorvik_animate.1.gz
./usr/share/man/man1/zorvik_client.1.gz
./usr/share/man/man1/zorvik_render.1.gz
./usr/share/man/man1/zorvik_server.1.gz
./usr/share/man/man1/zorvik_status.1.gz'
listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$listed" = "$expected" ] || fail "file list differs:
$listed"

# The licence as Debian states it: the machine-readable copyright file
# with the LICENSE's terms, which the README names; and the changelog,
# compressed, whose latest entry is this version.
doc=$root/usr/share/doc/zorvik
[ "$(head -1 "$doc/copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "copyright is not in the machine-readable format"
grep -qx 'License: Expat' "$doc/copyright" || fail "copyright names no licence"
terms=$(sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE")
[ -n "$terms" ] && [ "$(sed -n '/^ Permission is hereby granted/,$p' "$doc/copyright" | sed 's/^ //; s/^\.$//')" = "$terms" ] ||
    fail "copyright's terms differ from LICENSE"
grep -q 'MIT' "$src/README.md" && grep -q 'LICENSE' "$src/README.md" || fail "README states no licence"
gzip -t "$doc/changelog.Debian.gz" || fail "changelog.Debian.gz is not gzip"
logged=$(gzip -dc "$doc/changelog.Debian.gz" | dpkg-parsechangelog -l - -S Version 2>&1)
[ "$logged" = "$version" ] || fail "changelog's latest version: $logged"

# The manual pages: beyond --help, the sections a reader looks for, and
# for the server its settings and its protocol.
for prog in zorvik_server zorvik_client zorvik_status zorvik_animate zorvik_render; do
    for section in FILES "EXIT STATUS" EXAMPLES; do
        gzip -dc "$root/usr/share/man/man1/$prog.1.gz" | grep -q "^\.SH \"\?$section\"\?\$" ||
            fail "$prog.1 has no $section"
    done
done
server_page=$(gzip -dc "$root/usr/share/man/man1/zorvik_server.1.gz")
for part in '^\.SH CONFIGURATION' '^\.SH PROTOCOL' 'IMAGINARY_END_LAST' 'MINCONN' '^\.B upload'; do
    echo "$server_page" | grep -q "$part" || fail "zorvik_server.1 lacks $part"
done

control=$work/control
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles")" = /etc/zorvik/zorvik_server.conf ] || fail "conffiles: $(cat "$control/conffiles")"
for script in postinst postrm; do
    [ -x "$control/$script" ] && sh -n "$control/$script" || fail "$script missing or broken"
done
dpkg-deb -f "$deb" Depends | grep -q libstdc++ || fail "Depends: $(dpkg-deb -f "$deb" Depends)"

# The system user the units run as, made the way postinst makes it, but in
# the unpacked tree.
systemd-sysusers --root="$root" zorvik.conf >/dev/null 2>&1 || fail "systemd-sysusers"
grep -q '^zorvik:x:[0-9]*:[0-9]*:[^:]*:/var/lib/zorvik:' "$root/etc/passwd" ||
    fail "no zorvik user: $(cat "$root/etc/passwd" 2>&1)"

# The units, checked against the unpacked tree (its programs and manual
# pages) with this machine's standard targets beside them.
units=$root/usr/lib/systemd/system
mkdir -p "$root/etc/systemd/system" "$root/bin"
cp -n /lib/systemd/system/*.target "$units/"
cp /bin/sh "$root/bin/sh"
MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" \
    zorvik-server.service zorvik-client@render1_2.service || fail "systemd-analyze verify"
server_unit=$units/zorvik-server.service
client_unit=$units/zorvik-client@.service
for setting in User=zorvik StateDirectory=zorvik WorkingDirectory=/var/lib/zorvik Restart=on-failure \
    "ExecStart=/usr/bin/zorvik_server -f /etc/zorvik/zorvik_server.conf"; do
    grep -qx "$setting" "$server_unit" || fail "zorvik-server.service lacks $setting"
done
grep -qx 'Restart=on-failure' "$client_unit" || fail "zorvik-client@.service restarts how?"
grep -q -- '--retry --stay' "$client_unit" || fail "zorvik-client@.service without --retry --stay"

# The instance names the server; a _N suffix only tells clients apart.
exec_line=$(sed -n 's/^ExecStart=//p' "$client_unit" | sed 's/\$\$/$/g; s/%%/%/g' |
            sed 's|/usr/bin/zorvik_client|echo|')
for case in "render1:5555 --retry --stay render1:5555" "render1:5555_2 --retry --stay render1:5555" \
            "10.0.0.7_12 --retry --stay 10.0.0.7" "render1 --retry --stay render1"; do
    instance=${case%% *}
    want=${case#* }
    got=$(eval "$(echo "$exec_line" | sed "s|%I|$instance|")")
    [ "$got" = "$want" ] || fail "instance $instance starts: $got"
done

# make install with the same build installs exactly the package's files.
dest=$work/dest
# (Run from `make test`, the outer make's variables and jobserver are left out.)
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C "$src" install BUILD="$build" DESTDIR="$dest" JOBS=2 \
    >/dev/null || fail "make install"
installed=$(cd "$dest" && find . ! -type d | sort)
[ "$installed" = "$expected" ] || fail "make install differs:
$installed"
cmp -s "$dest/usr/bin/zorvik_server" "$root/usr/bin/zorvik_server" || fail "installed program differs"

if [ "$failures" -eq 0 ]; then
    echo "package checks: all passed"
    exit 0
fi
echo "package checks: $failures failed"
exit 1
