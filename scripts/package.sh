#!/usr/bin/env bash
# Builds the Debian package from the working tree: build/package/qora-api_<version>_amd64.deb
# (QORA_PACKAGE_DIR names another folder).
# The tree is copied first, so the source folder stays clean of the package build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${QORA_PACKAGE_DIR:-$root/build/package}
work="$out/work"

version=$(sed -n 's/^project(qora_api VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
packaged=$(sed -n '1s/^qora-api (\([^)]*\)).*/\1/p' "$root/debian/changelog")
if [[ -z "$version" || "$version" != "$packaged" ]]; then
  echo "package: CMake project version '$version' differs from debian/changelog's '$packaged'" >&2
  exit 1
fi

rm -rf "$work"
mkdir -p "$work/qora-api"
# Tracked and new files alike, build folders and ignored files left out.
(cd "$root" && git ls-files -z --cached --others --exclude-standard --deduplicate) |
  (cd "$root" && tar --null -T - -cf -) |
  tar -xf - -C "$work/qora-api"

(cd "$work/qora-api" &&
  DEB_BUILD_OPTIONS="nocheck parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -us -uc --no-sign >"$work/build.log" 2>&1) || {
  tail -n 40 "$work/build.log" >&2
  exit 1
}
arch=$(dpkg --print-architecture)
mv "$work/qora-api_${version}_${arch}.deb" "$out/"
echo "$out/qora-api_${version}_${arch}.deb"
