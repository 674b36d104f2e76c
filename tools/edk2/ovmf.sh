#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# ovmf.sh: EDK2's OVMF built from source with binary packages integrated by BoardSmmPkg's files.
# --help says how.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

usage() {
  cat <<USAGE
usage: tools/edk2/ovmf.sh --out DIR [--edk2 SUITE] [--target T] [--cache DIR] [--dsc-lines FILE]
                          [-j N] PACKAGE_DIR[:INF]...

Builds EDK2's OVMF (OvmfPkgX64, SMM_REQUIRE, 4 MiB flash) from Debian's edk2 sources,
the version the installed ovmf package was built from (or another suite's), with each
PACKAGE_DIR (a binary package such as build/image/BoardSmmPkg) copied into the workspace and
its INF (default: the one INF in it) put into the DSC and FDF by tools/edk2/integrate.py with
BoardSmmPkg's integration text (BoardSmm.dsc.inc, BoardSmm.fdf.inc, BoardSmmRules.fdf.inc).
DIR gets OVMF_CODE.fd, OVMF_VARS.fd, DXEFV.Fv (the volume the SMM core dispatches from),
Shell.efi (the UEFI shell, which this build's boot manager does not start on its own),
PiSmmCore.efi (the SMM core), EDK2's build log and build report (report.txt, which tools/edk2/check.py reads), the
packages' firmware files as EDK2 packed them (Ffs/) and what the integration changed in OVMF's
DSC and FDF (integration.diff).

  --edk2 SUITE the edk2 sources of this Debian suite instead, the newest it holds when first
               fetched: trixie (Debian 13) has EDK2 2025.02, while bookworm's is the installed
               ovmf's 2022.11. Fetched from the same archives as the machine's own sources
  --target T   the build target, DEBUG (the default) or RELEASE
  --dsc-lines FILE  lines added at the end of the DSC after the integration, as a platform
               sets a module's values: for example a [PcdsPatchableInModule] section with
               BoardSmm's PCDs, which EDK2's build then patches into the binary it packs
  --cache DIR  where the sources, BaseTools and the builds are kept (default
               \$BOARDSMM_CACHE, else \${XDG_CACHE_HOME:-~/.cache}/boardsmm): the sources are
               fetched once per EDK2 version with apt's source download, from the archive of
               the machine's own apt sources, leaving its apt configuration as it is; a build
               whose inputs (EDK2's version, the target, toolchain and flags, the compilers,
               the DSC, the FDF, the packages) did not change is taken from the cache, one whose
               inputs changed redoes what EDK2's build must redo. The folder is made absolute;
               an empty one, or one with white space (where EDK2's build cannot work), is
               refused. Only its own builds are ever deleted, the oldest past eight
  -j N         the jobs BaseTools' make and EDK2's build run at once (default: the cores)
  --basetools  print the folder of EDK2's BaseTools programs (GenFfs, VolInfo, ...), after
               fetching and building them if needed, and build nothing else
  --help       this text; --version: the project's version

A package named as a folder of EDK2's own (OvmfPkg, ...) is refused. One run builds in a cache at
a time; a run that waits for another says so. EDK2's build runs in a session of its own, which
a run ends on every way out and, killed outright, within a second by a watcher; the next run
ends what is left of it, takes away what the stopped run left half made, and builds EDK2's tree
clean if that run was building in it, saying so.

Needs Debian's ovmf, dpkg-dev, nasm, acpica-tools, uuid-dev, python3, procps and gcc. Exit 0
built, 1 a fetch, integration or build that failed, 2 bad usage, 77 ovmf not installed.
USAGE
}

out= basetools= target=DEBUG dsc_lines= suite= jobs=$(nproc) cache=${BOARDSMM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/boardsmm}
packages=()
while [ $# -gt 0 ]; do
  case $1 in
    --help) usage; exit 0 ;;
    --version) echo "ovmf.sh $(head -n 1 "$root/VERSION")"; exit 0 ;;
    --basetools) basetools=yes; shift ;;
    --out|--cache|--target|--dsc-lines|--edk2|-j)
      [ $# -ge 2 ] || { echo "ovmf.sh: $1 needs a value (see --help)" >&2; exit 2; }
      case $1 in --out) out=$2 ;; --cache) cache=$2 ;; --target) target=$2 ;; --dsc-lines) dsc_lines=$2 ;;
                 --edk2) suite=$2 ;; -j) jobs=$2 ;; esac
      shift 2 ;;
    -*) echo "ovmf.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    *) packages+=("$1"); shift ;;
  esac
done
if [ -z "$basetools" ] && { [ -z "$out" ] || [ ${#packages[@]} -eq 0 ]; }; then
  echo "ovmf.sh: --out and a package are needed (see --help)" >&2; exit 2
fi
case $target in DEBUG|RELEASE) ;; *) echo "ovmf.sh: --target is DEBUG or RELEASE" >&2; exit 2 ;; esac
[[ $jobs =~ ^[1-9][0-9]{0,3}$ ]] || { echo "ovmf.sh: -j takes a number of jobs from 1, not $jobs" >&2; exit 2; }
[[ $suite =~ ^[a-z][a-z0-9-]*$ ]] || [ -z "$suite" ] ||
  { echo "ovmf.sh: --edk2 names a Debian suite, such as trixie" >&2; exit 2; }
[ -z "$dsc_lines" ] || [ -f "$dsc_lines" ] || { echo "ovmf.sh: --dsc-lines $dsc_lines is not a file" >&2; exit 2; }
# The cache: a folder named, made absolute, where EDK2's build can work (it cannot in a path with
# white space).
[ -n "$cache" ] || { echo "ovmf.sh: the cache folder is empty: name one with --cache DIR" >&2; exit 2; }
case $cache in
  *[[:space:]]*) echo "ovmf.sh: the cache folder '$cache' holds white space, in which EDK2's build cannot work: name another" >&2; exit 2 ;;
esac
cache=$(realpath -m -- "$cache")
[ "$cache" != / ] || { echo "ovmf.sh: the cache folder cannot be /" >&2; exit 2; }
version=$(dpkg-query -W -f='${source:Version}' ovmf 2>/dev/null) ||
  { echo "ovmf.sh: ovmf not installed; install Debian's ovmf" >&2; exit 77; }

# Each package: its folder and the INF the DSC and FDF name, as PkgName/Module.inf. The
# integration text is BoardSmmPkg's, the package among them that holds it.
infs=() fragments=
for p in "${packages[@]}"; do
  dir=${p%%:*} inf=
  [ "$dir" != "$p" ] && inf=${p#*:}
  [ -d "$dir" ] || { echo "ovmf.sh: $dir is not a folder" >&2; exit 2; }
  if [ -z "$inf" ]; then
    found=("$dir"/*.inf)
    [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] || { echo "ovmf.sh: $dir holds not one INF: name it as $dir:INF" >&2; exit 2; }
    inf=$(basename "${found[0]}")
  fi
  [ -f "$dir/$inf" ] || { echo "ovmf.sh: $dir/$inf not found" >&2; exit 2; }
  [ -n "$fragments" ] || [ ! -f "$dir/BoardSmm.fdf.inc" ] || fragments=$(cd "$dir" && pwd)
  infs+=("$(basename "$(cd "$dir" && pwd)")/$inf")
done
[ -z "$basetools" ] && [ -z "$fragments" ] &&
  { echo "ovmf.sh: no package holds BoardSmm.fdf.inc: give build/image/BoardSmmPkg too" >&2; exit 2; }

# The machine's own suite is the installed ovmf's version; another suite's sources are kept
# under its name, their version read from what was fetched.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ "$suite" != "$codename" ] || suite=
edk2=$cache/edk2-${suite:-$version}
mkdir -p "$edk2"
exec 9>"$edk2.lock"
if ! flock -n 9; then
  echo "ovmf.sh: waiting for $edk2.lock: another ovmf.sh run builds in this cache" >&2
  flock 9
fi
src=$edk2/src

# Debian's sources, verified by apt against the archive's signed index: apt's own options name a
# private source list (the machine's entries, as deb-src) and private index and cache folders.
fetch() {
  local apt=$edk2/apt package=edk2=$version
  [ -z "$suite" ] || package=edk2  # the newest of that suite's
  rm -rf "$apt" "$edk2/download"
  mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/archives/partial" "$edk2/download"
  local f
  # Another suite: the machine's suite names (bookworm, bookworm-updates, ...) changed to its.
  local rename=()
  [ -z "$suite" ] || rename=(-e "/^(Suites:|[[:space:]]*deb)/s/\\b$codename(-[a-z]+)?\\b/$suite\\1/g")
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed -E -e 's/^Types:.*/Types: deb-src/' "${rename[@]}" "$f" > "$apt/parts/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -nE "${rename[@]}" -e 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >> "$apt/parts/machine.list"
  done
  local options=(-q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/parts"
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt" -o APT::Sandbox::User="$(id -un)")
  apt-get "${options[@]}" update > "$edk2/fetch.log" 2>&1 &&
    (cd "$edk2/download" && apt-get "${options[@]}" source "$package") >> "$edk2/fetch.log" 2>&1 ||
    { echo "ovmf.sh: fetching Debian's edk2 ${suite:-$version} failed:" >&2; tail -n 5 "$edk2/fetch.log" >&2; exit 1; }
  rm -rf "$src"
  mv "$edk2/download"/edk2-*/ "$src"
  rm -rf "$edk2/download" "$apt"
  # What EDK2's sources hold at their top, as fetched: no package may take one of these names.
  ls -A "$src" > "$src/.boardsmm-own"
}

# EDK2's build runs as a session and process group of its own (setsid), whose number is kept in
# $edk2/building.group while it runs. Ends that group: every process of it, asked, then made to.
end_group() {
  local group=$1
  kill -TERM -- "-$group" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 -- "-$group" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL -- "-$group" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 -- "-$group" 2>/dev/null || return 0; sleep 0.1; done
}
# A group an earlier run left, ended: only where its processes work in this cache's EDK2 tree (a
# number of a group long gone may name another's by now).
end_left_group() {
  local file=$edk2/building.group group pid ours=
  [ -f "$file" ] || return 0
  group=$(cat "$file")
  if [[ $group =~ ^[0-9]+$ ]]; then
    for pid in $(pgrep -g "$group" 2>/dev/null); do
      case $(readlink "/proc/$pid/cwd" 2>/dev/null) in "$src"|"$src"/*) ours=yes ;; esac
    done
    if [ -n "$ours" ]; then
      echo "ovmf.sh: EDK2's build of an earlier run still ran (process group $group): it is ended" >&2
      end_group "$group"
    fi
  fi
  rm -f "$file"
}

# EDK2's environment, with Debian's own Python (the one its build was made for).
environment() {
  export PYTHON_COMMAND=/usr/bin/python3
  unset WORKSPACE EDK_TOOLS_PATH CONF_PATH PACKAGES_PATH
  cd "$src"
  set +u
  . ./edksetup.sh > /dev/null
  set -u
}

if [ ! -f "$src/.boardsmm-ready" ]; then
  echo "ovmf.sh: fetching Debian's edk2 ${suite:-$version} into $edk2" >&2
  fetch
  echo "ovmf.sh: building BaseTools" >&2
  (environment && make -C BaseTools -j"$jobs") > "$edk2/basetools.log" 2>&1 ||
    { echo "ovmf.sh: building BaseTools failed:" >&2; tail -n 20 "$edk2/basetools.log" >&2; exit 1; }
  for f in OvmfPkg/OvmfPkgX64.dsc OvmfPkg/OvmfPkgX64.fdf; do cp "$src/$f" "$src/$f.orig"; done
  touch "$src/.boardsmm-ready"
fi

[ -n "$basetools" ] && { echo "$src/BaseTools/Source/C/bin"; exit 0; }
[ -z "$suite" ] || version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)

# What an earlier run left when it was stopped: its EDK2 build still running, a cache entry half
# made, and an EDK2 build tree it was building (which may hold outputs half written, that EDK2's
# build would take as done).
end_left_group
for partial in "$edk2/builds/"*.partial; do
  [ -e "$partial" ] || continue
  echo "ovmf.sh: an earlier run stopped before its build was kept: $(basename "$partial") goes" >&2
  rm -rf -- "$partial"
done
if [ -e "$edk2/building" ]; then
  if [ "$(cat "$edk2/building")" = failed ]; then
    echo "ovmf.sh: EDK2's last build failed part-way: its build tree is rebuilt clean" >&2
  else
    echo "ovmf.sh: an earlier run stopped during EDK2's build: its build tree is rebuilt clean" >&2
  fi
  rm -rf "$src/Build"
  rm -f "$edk2/building"
fi

# A package named as one of EDK2's own would take its place in the workspace: a folder that
# Maintainers.txt names (its lines end in CR LF), one the sources held when fetched, or one of
# the workspace's own.
own_folder() {
  tr -d '\r' < "$src/Maintainers.txt" | grep -qxF "F: $1/" ||
    { [ -f "$src/.boardsmm-own" ] && grep -qxF "$1" "$src/.boardsmm-own"; } ||
    [[ $1 =~ ^(Build|Conf|BaseTools|debian)$ ]]
}
for p in "${packages[@]}"; do
  name=$(basename "$(cd "${p%%:*}" && pwd)")
  if own_folder "$name"; then
    echo "ovmf.sh: $name is the name of a folder of EDK2's own: rename the package" >&2; exit 2
  fi
done

# The platform as this build wants it: the packages copied into the workspace, OVMF's own DSC
# and FDF with the integration text applied (rewritten only when that changes them).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src/OvmfPkg/OvmfPkgX64.dsc.orig" "$work/dsc"
cp "$src/OvmfPkg/OvmfPkgX64.fdf.orig" "$work/fdf"
python3 "$here/integrate.py" "$fragments" "$work/dsc" "$work/fdf" "${infs[@]}"
[ -z "$dsc_lines" ] || { echo; cat "$dsc_lines"; } >> "$work/dsc"
# What the integration changed, as a patch of OVMF's files.
(cd "$src" && for f in dsc fdf; do
   diff -u --label "a/OvmfPkg/OvmfPkgX64.$f" --label "b/OvmfPkg/OvmfPkgX64.$f" \
     "OvmfPkg/OvmfPkgX64.$f.orig" "$work/$f"; done) > "$work/integration.diff" || true
update() { cmp -s "$1" "$2" || cp "$1" "$2"; }
update "$work/dsc" "$src/OvmfPkg/OvmfPkgX64.dsc"
update "$work/fdf" "$src/OvmfPkg/OvmfPkgX64.fdf"
for p in "${packages[@]}"; do
  dir=$(cd "${p%%:*}" && pwd)
  rm -rf "$src/$(basename "$dir")"
  cp -r "$dir" "$src/"
done

# The build's inputs beyond EDK2's own sources: its version, target, toolchain and flags, the
# compilers, the DSC, the FDF and the packages.
toolchain=GCC5
flags=(-D SMM_REQUIRE=TRUE -D SECURE_BOOT_ENABLE=TRUE -D FD_SIZE_4MB)
key=$( (echo "$version $target $toolchain ${flags[*]} report"; gcc --version | head -n 1; nasm -v
        cat "$src/OvmfPkg/OvmfPkgX64.dsc" "$src/OvmfPkg/OvmfPkgX64.fdf"
        for i in "${infs[@]}"; do (cd "$src/${i%%/*}" && find . -type f | sort | xargs sha256sum); done
       ) | sha256sum | cut -c1-16)
built=$edk2/builds/$key
if [ -f "$built/OVMF_CODE.fd" ]; then
  echo "ovmf.sh: unchanged inputs: the build of $key from the cache" >&2
else
  echo "ovmf.sh: building OVMF ($target) with ${infs[*]}" >&2
  start=$(date +%s)
  mkdir -p "$built.partial"
  # EDK2's build runs in a session of its own, without the lock's descriptor; the marker says its
  # tree is being written. This run ends it on every way out; a watcher, outside its group, ends
  # it within a second of this run's death even by SIGKILL; the next run, through the lock, ends
  # what both missed.
  echo stopped > "$edk2/building"
  (environment && exec setsid build -a X64 -t $toolchain -b "$target" -p OvmfPkg/OvmfPkgX64.dsc \
     -n "$jobs" "${flags[@]}" -y "$built.partial/report.txt") > "$built.partial/build.log" 2>&1 9>&- &
  builder=$!
  echo "$builder" > "$edk2/building.group"
  parent=$$
  (while [ -e "/proc/$parent" ] && ! grep -qs '^State:.Z' "/proc/$parent/status"; do sleep 0.2; done
   end_group "$builder") > /dev/null 2>&1 9>&- &
  watcher=$!
  trap 'end_group $builder; rm -rf "$work" "$built.partial"; exit 143' TERM INT HUP
  trap 'end_group $builder; kill $watcher 2>/dev/null; rm -rf "$work"' EXIT
  status=0
  wait $builder || status=$?
  trap - TERM INT HUP
  trap 'rm -rf "$work"' EXIT
  kill $watcher 2>/dev/null || true
  rm -f "$edk2/building.group"
  if [ $status -ne 0 ]; then
    echo failed > "$edk2/building"
    mv "$built.partial/build.log" "$edk2/failed-build.log"
    rm -rf "$built.partial"
    echo "ovmf.sh: EDK2's build failed with $status (its log: $edk2/failed-build.log):" >&2
    grep -m 5 -iE "error|warning F" "$edk2/failed-build.log" >&2 || tail -n 10 "$edk2/failed-build.log" >&2
    exit 1
  fi
  rm -f "$edk2/building"
  output=$src/Build/OvmfX64/${target}_${toolchain}
  cp "$output/FV/OVMF_CODE.fd" "$output/FV/OVMF_VARS.fd" "$output/FV/DXEFV.Fv" "$output/X64/Shell.efi" \
     "$output/X64/PiSmmCore.efi" "$built.partial/"
  mkdir "$built.partial/Ffs"
  for i in "${infs[@]}"; do
    guid=$(sed -nE 's/^[[:space:]]*FILE_GUID[[:space:]]*=[[:space:]]*([0-9A-Fa-f-]+).*/\1/p' "$src/$i")
    cp "$output/FV/Ffs/$guid"*/*.ffs "$built.partial/Ffs/" 2>/dev/null || true
  done
  mv "$built.partial" "$built"
  echo "ovmf.sh: built in $(($(date +%s) - start)) s" >&2
  # The last few builds stay (the firmware tests make five); older ones go. Their names are
  # keys of hex digits, listed from inside the folder.
  (cd "$edk2/builds" && ls -1t | tail -n +9 | while IFS= read -r old; do rm -rf -- "./$old"; done)
fi
mkdir -p "$out"
cp -r "$built"/. "$out/"
cp "$work/integration.diff" "$out/"
