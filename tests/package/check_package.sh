#!/usr/bin/env bash
# Builds the Debian package from the source tree in a build directory of its
# own (prefix /usr), unpacks it into a scratch root with dpkg -x and checks the
# system OBS layout, the module's library lookup and the declared Depends.
#
#   check_package.sh SOURCE_DIR WORK_DIR
set -euo pipefail

src=$1
work=$2
build="$work/build"
root="$work/root"
rm -rf "$root" "$work/pkg"
mkdir -p "$work"

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	-DBUILD_TESTING=OFF -DNERLA_INSTALL_PER_USER=OFF -DNERLA_SANITIZER= >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
(cd "$build" && cpack --config CPackConfig.cmake -B "$work/pkg" >/dev/null)

debs=("$work"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb")"
dpkg-deb -x "$deb" "$root"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
plugins="usr/lib/$multiarch/obs-plugins"
data="usr/share/obs/obs-plugins/nerla-livekit"
module="$root/$plugins/nerla-livekit.so"
backend="$root/$plugins/nerla-livekit/liblivekit-engine.so"
engine="$root/$plugins/nerla-livekit/liblivekit_ffi.so"

[ -f "$module" ] || fail "no $plugins/nerla-livekit.so"
[ -f "$backend" ] || fail "no $plugins/nerla-livekit/liblivekit-engine.so"
[ -f "$engine" ] || fail "no $plugins/nerla-livekit/liblivekit_ffi.so (LiveKit's engine, loaded beside the backend)"
if find "$root" -name 'liblivekit-standin*' | grep -q .; then
	fail "the test stand-in is in the package"
fi
file -L "$module" | grep -q "ELF 64-bit LSB shared object" || fail "the module is no shared object"

# Every locale of the source tree, and nothing else, under the data directory.
expected=$(cd "$src/plugins/nerla-livekit/data" && find . -type f | sort)
shipped=$(cd "$root/$data" && find . -type f | sort)
[ "$expected" = "$shipped" ] || fail "data differs from the source tree: shipped [$shipped] expected [$expected]"
grep -q '^NerlaLivekit=' "$root/$data/locale/en-US.ini" || fail "en-US.ini lacks the source name"

# Only the system layout: nothing outside /usr, no per-user bin/64bit.
outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "files outside /usr: $outside"
if find "$root" -path '*bin/64bit*' | grep -q .; then
	fail "per-user layout inside the package"
fi

# The module finds the bundled LiveKit library beside itself, by RUNPATH.
readelf -d "$module" | grep -E 'RUNPATH|RPATH' | grep -q '\$ORIGIN/nerla-livekit' ||
	fail "the module's RUNPATH lacks \$ORIGIN/nerla-livekit"
resolved=$(ldd "$module" | awk '/liblivekit-engine/ {print $3}')
[ "$resolved" = "$backend" ] || fail "liblivekit-engine resolves to '$resolved', not the packaged copy"
for lib in "$module" "$backend" "$engine"; do
	if ldd "$lib" | grep -q "not found"; then
		fail "unresolved libraries of $(basename "$lib"): $(ldd "$lib" | grep 'not found')"
	fi
done

# Declared dependencies: Debian's libobs runtime and libcurl.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
echo "$depends" | grep -Eq '(^|, )libobs0( \(>= [0-9.]+\))?(,|$)' || fail "Depends lacks libobs0"
echo "$depends" | grep -Eq '(^|, )libcurl4( \(>= [0-9.]+\))?(,|$)' || fail "Depends lacks libcurl4"
echo "$depends" | grep -Eq '(^|, )libprotobuf32( \(>= [0-9.]+\))?(,|$)' || fail "Depends lacks libprotobuf32"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong Architecture"
[ "$(dpkg-deb -f "$deb" Package)" = "obs-nerla-livekit" ] || fail "wrong Package name"

# The libobs runtime named in Depends is the package that holds the libobs
# the module links.
libobs=$(ldd "$module" | awk '/libobs\.so/ {print $3}')
owner=$(dpkg -S "$(readlink -f "$libobs")" 2>/dev/null | cut -d: -f1 | head -1)
[ -n "$owner" ] || owner=$(dpkg -S "$libobs" | cut -d: -f1 | head -1)
[ "$owner" = "libobs0" ] || fail "libobs comes from '$owner', not libobs0"

echo "package layout and Depends are right"
