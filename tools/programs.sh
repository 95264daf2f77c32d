#!/bin/sh
# System programs a make target needs beside R: pandoc renders the vignettes
# (R Markdown; make check and make docs), qpdf is what R CMD check --as-cran
# uses to check the size of PDF files (make check). A program found on the
# PATH is used as it is (pandoc also where RStudio keeps its own,
# RSTUDIO_PANDOC); the missing ones are installed from Debian's packages
# with apt-get when this runs as root on Debian or Ubuntu; otherwise this
# says how to install them and fails.
# Usage: sh tools/programs.sh TARGET PROGRAM...
target=$1
shift
missing=""
for p in "$@"; do
  command -v "$p" > /dev/null 2>&1 && continue
  [ "$p" = pandoc ] && [ -n "${RSTUDIO_PANDOC:-}" ] && [ -x "$RSTUDIO_PANDOC/pandoc" ] && continue
  missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null 2>&1; then
  echo "installing$missing (Debian packages) for make $target"
  log=$(mktemp)
  # shellcheck disable=SC2086
  if apt-get install -y -q $missing > "$log" 2>&1 ||
     { apt-get update -q >> "$log" 2>&1 && apt-get install -y -q $missing >> "$log" 2>&1; }; then
    rm -f "$log"
    exit 0
  fi
  echo "apt-get could not install$missing; its last lines:"
  tail -n 5 "$log" | sed 's/^/  /'
  rm -f "$log"
  exit 1
fi
cat <<MSG
make $target needs programs that are not installed:$missing
(pandoc renders the vignettes; qpdf is used by R CMD check --as-cran).
Install them with your system's package manager, as root, for instance:
  Debian, Ubuntu:  sudo apt-get install$missing
  Fedora:          sudo dnf install$missing
  macOS:           brew install$missing
(for pandoc, RSTUDIO_PANDOC may also point to the directory of RStudio's
pandoc), then run make $target again. make test and make demo need neither.
MSG
exit 1
