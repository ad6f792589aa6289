#!/bin/sh
# Sheets as LibreOffice exports them to CSV, for the hosted-site tools'
# tests of what is published: a team list with e-mail addresses and an
# inventory with serial numbers are no password lists. Usage:
# make_table_files.sh DIR; fails where LibreOffice is missing.
set -eu
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
command -v soffice >/dev/null 2>&1 || { echo "soffice is not installed" >&2; exit 1; }
profile=$dir/libreoffice-profile
mkdir -p "$profile"
convert() {
  HOME=$profile soffice "-env:UserInstallation=file://$profile" --headless --convert-to "$1" --outdir "$dir" "$2" \
    >/dev/null 2>&1
}
# The team list as comma-separated UTF-8, the inventory with semicolons, as
# a European locale's export writes it (44 and 59 are the separators, 34
# the quote, 76 UTF-8).
convert 'csv:Text - txt - csv (StarCalc):44,34,76' "$here/team.fods"
convert 'csv:Text - txt - csv (StarCalc):59,34,76' "$here/inventory.fods"
test -s "$dir/team.csv" && test -s "$dir/inventory.csv"
