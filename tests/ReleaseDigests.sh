#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# ReleaseDigests.sh SOURCE_DIR IMAGE_DIR: a build that says it is a release has that release's
# bytes. RELEASES holds each release's shipped files and digests, from 1.1 on. A build whose
# VERSION names a release (no pre-release word) must have a record there and match every
# file of it; a build between releases (1.2-dev) names none, and its version's number is no
# release yet. Also run as the check of a release claimed: with VERSION set to one recorded,
# the build must match it.
set -uo pipefail
source=${1:?usage: ReleaseDigests.sh SOURCE_DIR IMAGE_DIR [VERSION]}
images=${2:?}
version=${3:-$(head -n 1 "$source/VERSION")}
record=$source/RELEASES
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
grep -v '^#' "$record" | while read -r v file digest; do
  [[ $v =~ ^[0-9]+\.[0-9]+$ && $digest =~ ^[0-9a-f]{64}$ && -n $file ]] || echo "FAIL: RELEASES line '$v $file $digest'"
done | grep . && failures=$((failures + 1))
# Every release the CHANGELOG names from 1.1 on has its record.
for released in $(sed -nE 's/^## \[([0-9]+\.[0-9]+)\] - .*/\1/p' "$source/CHANGELOG.md"); do
  [ "$released" = 1.0 ] && continue  # released before digests were recorded
  grep -q "^$released " "$record" || fail "the release $released has no digests in RELEASES"
done
if [[ $version == *-* ]]; then
  grep -q "^${version%%-*} " "$record" && fail "$version is a build between releases, and ${version%%-*} is released already"
  grep -q "^$version " "$record" && fail "RELEASES records the build between releases $version"
  [ $failures -eq 0 ] && echo "$version is a build between releases: no release's digests are claimed"
else
  grep -q "^$version " "$record" || fail "$version names a release, and RELEASES has no digests for it"
  while read -r v file digest; do
    [ "$v" = "$version" ] || continue
    have=$(sha256sum "$images/$file" 2>/dev/null | cut -c1-64)
    [ "$have" = "$digest" ] && echo "ok   $version $file $digest" ||
      fail "$file of a build that says $version is ${have:-missing}, not the release's $digest"
  done < <(grep -v '^#' "$record")
fi
exit $((failures != 0))
