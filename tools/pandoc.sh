#!/bin/sh
# pandoc renders the vignettes (R Markdown) for `make check` and `make docs`.
# Found on the PATH or where RStudio keeps its own (RSTUDIO_PANDOC), it is
# used as it is; otherwise, as root on Debian or Ubuntu, Debian's package
# is installed with apt-get; otherwise this says how to install it.
# Usage: sh tools/pandoc.sh TARGET
target=${1:-check}
command -v pandoc > /dev/null 2>&1 && exit 0
[ -n "${RSTUDIO_PANDOC:-}" ] && [ -x "$RSTUDIO_PANDOC/pandoc" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null 2>&1; then
  echo "installing pandoc (Debian package) to build the vignettes"
  log=$(mktemp)
  if apt-get install -y -q pandoc > "$log" 2>&1 ||
     { apt-get update -q >> "$log" 2>&1 && apt-get install -y -q pandoc >> "$log" 2>&1; }; then
    rm -f "$log"
    exit 0
  fi
  echo "apt-get could not install pandoc; its last lines:"
  tail -n 5 "$log" | sed 's/^/  /'
  rm -f "$log"
  exit 1
fi
cat <<MSG
make $target builds the vignettes, which needs pandoc, and pandoc is not
installed. Install it with your system's package manager, as root:
  Debian, Ubuntu:  sudo apt-get install pandoc
  Fedora:          sudo dnf install pandoc
  macOS:           brew install pandoc
(or point RSTUDIO_PANDOC to the directory of RStudio's pandoc), then run
make $target again. make test and make demo do not need it.
MSG
exit 1
