#!/bin/sh
# The server manual page's table of settings, made from the keyword table
# of the README so that the two can't disagree: each row becomes a tagged
# paragraph of help2man's CONFIGURATION section.
# Usage: man_settings.sh README.md OUTPUT
set -eu
awk '
BEGIN { print "[CONFIGURATION]" }
/^\| keyword \| default \| meaning \|$/ { table = 1; next }
table && /^\|---/ { next }
table && !/^\|/ { exit }
table {
    row = substr($0, 3, length($0) - 4)
    n = split(row, cell, / \| /)
    if (n != 3) { print "man_settings.sh: a row of other than three cells: " $0 > "/dev/stderr"; failed = 1; exit 1 }
    for (i = 1; i <= 3; i++) {
        gsub(/`/, "", cell[i])
        gsub(/\\/, "\\\\", cell[i])
        gsub(/-/, "\\-", cell[i])
    }
    print ".TP"
    print ".B \"" cell[1] "\""
    print (cell[2] == "(none)" ? "Unset unless given: " : "Default " cell[2] ": ") cell[3]
    rows++
}
END { if (!failed && rows == 0) { print "man_settings.sh: no keyword table" > "/dev/stderr"; exit 1 } }
' "$1" > "$2.tmp"
mv "$2.tmp" "$2"
