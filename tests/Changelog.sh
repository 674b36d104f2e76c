#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# CHANGELOG.md in the Keep a Changelog form: a "# Changelog" title, an "## [Unreleased]" section,
# then releases "## [VERSION] - YYYY-MM-DD", newest first, whose change types are among the six
# the form names; the newest release is the project's version (VERSION), or, for a build between
# releases (1.2-dev), an older one.
set -uo pipefail
log=${1:?usage: Changelog.sh SOURCE_DIR VERSION}/CHANGELOG.md
version=${2:?}
failures=0
fail() { echo "FAIL: $*"; failures=1; }
[ "$(head -n 1 "$log")" = "# Changelog" ] || fail "the first line is not '# Changelog'"
first=$(grep -m 1 '^## ' "$log")
[ "$first" = "## [Unreleased]" ] || fail "the first section is '$first', not '## [Unreleased]'"
releases=$(grep '^## ' "$log" | tail -n +2)
while IFS= read -r heading; do
  [[ $heading =~ ^'## ['[0-9]+\.[0-9]+'] - '[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]] || fail "a release heading '$heading'"
done <<< "$releases"
newest=$(echo "$releases" | head -n 1 | sed -E 's/^## \[([^]]+)\].*/\1/')
if [[ $version == *-* ]]; then
  next=${version%%-*}
  [ "$(printf '%s\n' "$newest" "$next" | sort -t. -k1,1n -k2,2n | tail -n 1)" = "$next" ] && [ "$newest" != "$next" ] ||
    fail "the version $version between releases is not after the newest release, $newest"
else
  [ "$newest" = "$version" ] || fail "the newest release is $newest, the project's version $version"
fi
sorted=$(echo "$releases" | sed -E 's/^## \[([^]]+)\].*/\1/' | sort -t. -k1,1nr -k2,2nr)
[ "$sorted" = "$(echo "$releases" | sed -E 's/^## \[([^]]+)\].*/\1/')" ] || fail "releases are not newest first"
while IFS= read -r kind; do
  case $kind in
    "### Added" | "### Changed" | "### Deprecated" | "### Removed" | "### Fixed" | "### Security") ;;
    *) fail "a change type '$kind'" ;;
  esac
done < <(grep '^### ' "$log")
[ $failures -eq 0 ] && echo "CHANGELOG.md follows Keep a Changelog; its newest release, $newest, is the version $version or precedes it"
exit $failures
