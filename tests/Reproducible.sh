#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds the image twice more and compares what an integrator takes with the first build's: once
# from the same sources in a fresh build directory elsewhere, once from a copy of the sources in
# another folder. The same sources must give the same bytes wherever they and the build are.
set -uo pipefail
source=${1:?usage: Reproducible.sh SOURCE_DIR IMAGE_BUILD_DIR}
first=${2:?usage: Reproducible.sh SOURCE_DIR IMAGE_BUILD_DIR}
scratch=$(mktemp -d /tmp/boardsmm-reproducible.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# The copy holds what the checkout holds, its build folders left out.
mkdir -p "$scratch/elsewhere/BoardSmm-copy"
tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$scratch/elsewhere/BoardSmm-copy" -xf -

build() {  # SOURCE BUILD: configures and builds the image, its log beside it
  { cmake -S "$1" -B "$2" -G Ninja -DBOARDSMM_IMAGE=ON -DCMAKE_TOOLCHAIN_FILE="$1/cmake/UefiImage.cmake" &&
    cmake --build "$2"; } > "$2.log" 2>&1 || { cat "$2.log"; return 1; }
}
build "$source" "$scratch/second-build" & same=$!
build "$scratch/elsewhere/BoardSmm-copy" "$scratch/copy-build" & copy=$!
wait $same || exit 1
wait $copy || exit 1

status=0
for f in BoardSmm.efi BoardSmm.ffs BoardSmm.pdb BoardSmm.map BoardSmm.debug \
  DEBUG/BoardSmm.efi DEBUG/BoardSmm.ffs DEBUG/BoardSmm.pdb DEBUG/BoardSmm.map DEBUG/BoardSmm.debug \
  BoardSmmPkg/BoardSmm.inf BoardSmmPkg/BoardSmmPkg.dec BoardSmmPkg/BoardSmm.depex \
  BoardSmmPkg/RELEASE/BoardSmm.efi BoardSmmPkg/RELEASE/BoardSmm.pdb \
  BoardSmmPkg/DEBUG/BoardSmm.efi BoardSmmPkg/DEBUG/BoardSmm.pdb; do
  for other in second-build copy-build; do
    if cmp -s "$first/$f" "$scratch/$other/$f"; then
      echo "same bytes ($other): $f $(sha256sum < "$first/$f" | cut -c1-64)"
    else
      echo "DIFFERENT ($other): $f"; cmp -l "$first/$f" "$scratch/$other/$f" | head -5; status=1
    fi
  done
done
exit $status
