#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# ./build.sh image: installs what building the image needs, then builds build/image/ (the image,
#                   its firmware file, dependency file, INF and PDB).
# ./build.sh test:  installs what every test needs, then builds and runs them all: the host
#                   and image tests, the same under the sanitizers, a bounded fuzz run and the
#                   coverage report.
# ./build.sh tools: installs what the tools need, then builds them in build/tools/ with the image
#                   they work on, and no test: boardsmm-run, the packers, the companion's test
#                   package and the gdb session's inputs.
# ./build.sh sanitize|fuzz|coverage: one of those alone.
# Installs only the Debian packages this machine lacks, saying which, as root or through sudo.
# ./build.sh --help: this text; --version: the project's version.
set -euo pipefail
cd "$(dirname "$0")"
case "${1:-}" in
  --help|-h) awk 'NR > 2 && /^#/ { sub(/^# ?/, ""); print (NR == 3 ? "usage: " : "       ") $0; next }
                  NR > 2 { exit }' "$0"; exit 0 ;;
  --version) echo "build.sh $(head -n 1 VERSION)"; exit 0 ;;
esac

image_packages=(cmake ninja-build clang-14 lld-14 g++)
tool_packages=("${image_packages[@]}" libunicorn-dev libcli11-dev libtomlplusplus-dev
  nlohmann-json3-dev liblzma-dev python3)
test_packages=("${image_packages[@]}" libgtest-dev libunicorn-dev libcli11-dev libtomlplusplus-dev
  nlohmann-json3-dev qemu-system-x86 ovmf uefitool-cli gdb liblzma-dev libclang-rt-14-dev gcovr
  llvm-14 librsvg2-bin dpkg-dev make nasm acpica-tools uuid-dev python3 procps tmux)

case "${1:-}" in
  image) wanted=("${image_packages[@]}"); workflows=(image) ;;
  tools) wanted=("${tool_packages[@]}"); workflows=(tools) ;;
  test) wanted=("${test_packages[@]}"); workflows=(test sanitize fuzz coverage) ;;
  sanitize|fuzz|coverage) wanted=("${test_packages[@]}"); workflows=("$1") ;;
  *) echo "usage: ./build.sh image|tools|test|sanitize|fuzz|coverage" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "build.sh: installing ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The workflows run in turn and stop at the first that fails. At the end: the tests of those that
# ran that were skipped, and why; then which workflow failed and which never ran.
ran=()
summary() {
  local tested=("${workflows[@]:0:$((${#ran[@]} + 1))}")
  case "${workflows[*]}" in image|tools) ;; *) echo "build.sh: $(bash tests/Skipped.sh "${tested[@]/#/build/}")" ;; esac
  if [ ${#ran[@]} -lt ${#workflows[@]} ]; then
    echo "build.sh: workflow ${workflows[${#ran[@]}]} failed"
    local never=("${workflows[@]:$((${#ran[@]} + 1))}")
    [ ${#never[@]} -eq 0 ] || echo "build.sh: never ran: ${never[*]}"
  fi
}
trap summary EXIT
for w in "${workflows[@]}"; do
  echo "build.sh: cmake --workflow --preset $w"
  cmake --workflow --preset "$w"
  ran+=("$w")
done
