#!/bin/sh
# The README's two commands (make demo, make test) in a clean clone of this
# checkout's last commit, against an empty package library: R sees only
# its base and recommended packages, so every CRAN package the targets
# need is installed by them, from source, through the repository R is
# configured with. Uncommitted changes are not part of the clone.
# Usage: sh tools/fresh.sh [workdir]   (default: a new temporary directory,
# removed on success and kept on failure for a look at the logs)
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/kelvo-fresh.XXXXXX")}
mkdir -p "$work/empty-site" "$work/empty-user"
git clone --quiet "$root" "$work/kelvo" || exit 1

# Hide every library but R's own: the site libraries (Debian keeps CRAN
# packages in /usr/lib/R/site-library and /usr/local/lib/R/site-library,
# the latter added by its Renviron.site, which is replaced by an empty
# file here, R's own Renviron being named explicitly so that it alone is
# read) and the user's library.
: > "$work/Renviron.site"
cp "$(R RHOME)/etc/Renviron" "$work/Renviron" || exit 1
export R_ENVIRON="$work/Renviron" R_ENVIRON_SITE="$work/Renviron.site"
export R_LIBS_SITE="$work/empty-site" R_LIBS_USER="$work/empty-user" R_LIBS=
cd "$work/kelvo" || exit 1
echo "== fresh clone of $(git log -1 --format='%h %s' | cut -c1-70) in $work/kelvo"
Rscript -e '
  ip <- installed.packages()
  extra <- rownames(ip)[is.na(ip[, "Priority"]) | !ip[, "Priority"] %in% c("base", "recommended")]
  cat("R sees the libraries", paste(.libPaths(), collapse = ", "), "\n")
  if (length(extra)) stop("packages beyond base and recommended are visible: ",
                          paste(extra, collapse = ", "))' || exit 1

status=0
for target in demo test; do
  echo "== make $target"
  start=$(date +%s)
  if make "$target" > "$work/make-$target.log" 2>&1; then
    echo "   passed ($(( $(date +%s) - start )) s); last lines:"
  else
    status=1
    echo "   FAILED ($(( $(date +%s) - start )) s); last lines:"
  fi
  tail -n 15 "$work/make-$target.log" | sed 's/^/   | /'
done
if [ "$status" -eq 0 ]; then
  echo "== fresh set-up: make demo and make test passed"
  [ $# -ge 1 ] || rm -rf "$work"
else
  echo "== fresh set-up FAILED; logs in $work"
fi
exit "$status"
