#!/usr/bin/env bash
# Builds the Debian package from a build folder with cpack, unpacks it with
# dpkg -x and checks what a user gets: the package's name and dependencies,
# the four programs, the manual page, the bash completion, the systemd unit
# of render_server, and a fixture page rendered by the unpacked
# render_client with the unpacked host beside it.
#   tests/package/package-test.sh BUILD_DIR [CPACK]
# Everything it makes is under one temporary folder, removed at the end.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: package-test.sh BUILD_DIR [CPACK]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
cpack=${2:-cpack}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/kuvo-package-test.XXXXXX")
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    exec {server_in}>&-  # the fixture server ends when its input closes
    wait "$server_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package-test: $*" >&2
  exit 1
}

# The package, made into the temporary folder so that the build folder stays
# as it was.
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/cpack/kuvo-render_*_*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "no single kuvo-render_<version>_<arch>.deb: ${debs[*]}"
deb=${debs[0]}
[[ "$(basename "$deb")" == "kuvo-render_$(dpkg-deb -f "$deb" Version)_$(dpkg-deb -f "$deb" Architecture).deb" ]] ||
  fail "$(basename "$deb") is not named after the package's version and architecture"

# dpkg-shlibdeps must have added the shared libraries next to the packages
# the hosts start or read.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in chromium fonts-dejavu-core fonts-liberation ca-certificates shared-mime-info libc6 libqt5webkit5 'libboost-program-options[0-9.]*'; do
  grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done

root="$work/root"
dpkg -x "$deb" "$root"
for program in render_client render_server render_host_webkit render_host_mshtml; do
  [[ -x "$root/usr/bin/$program" ]] || fail "usr/bin/$program is missing or not executable"
done

# The manual page formats, with its name and an option from --help.
man_page="$root/usr/share/man/man1/render_client.1.gz"
[[ -f "$man_page" ]] || fail "usr/share/man/man1/render_client.1.gz is missing"
manual=$(LC_ALL=C MANWIDTH=80 man -P cat -l "$man_page" 2>"$work/man.err") || { cat "$work/man.err" >&2; fail "man cannot read the manual page"; }
grep -q '^NAME' <<<"$manual" || fail "the manual page has no NAME section"
grep -Eq 'render_client +- +render web pages' <<<"$manual" || fail "the manual page's NAME does not name render_client"
grep -q -- '--engine' <<<"$manual" || fail "the manual page does not list --engine"

# The completion, sourced after bash-completion's own script, offers
# exactly the long options of --help, and file names after an option that
# takes a file.
completion="$root/usr/share/bash-completion/completions/render_client"
[[ -f "$completion" ]] || fail "usr/share/bash-completion/completions/render_client is missing"
bash_completion=/usr/share/bash-completion/bash_completion
[[ -f "$bash_completion" ]] || fail "$bash_completion is missing: run scripts/install-deps"
complete_words() {
  # complete_words WORD... : what the completion offers for the last word
  (cd "$work" && PATH="$root/usr/bin:$PATH" bash -c '
    source "$1"; source "$2"; shift 2
    read -ra spec <<<"$(complete -p render_client)"
    for ((i = 0; i < ${#spec[@]}; i++)); do [[ ${spec[i]} == -F ]] && function=${spec[i + 1]}; done
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    "$function" render_client "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_completion" "$completion" "$@" | sort)
}
expected=$("$root/usr/bin/render_client" --help | grep -Eo '^ +(-[a-zA-Z], )?--[a-z][a-z0-9-]*' | grep -Eo -- '--[a-z0-9-]+' | sort)
[[ "$(complete_words render_client --)" == "$expected" ]] ||
  fail "completing -- offers $(complete_words render_client -- | tr '\n' ' '), --help lists $(tr '\n' ' ' <<<"$expected")"
touch "$work/urls.txt"
[[ "$(complete_words render_client --input url)" == "urls.txt" ]] || fail "completing --input url does not offer urls.txt"

# The unit of render_server: shipped, left for the administrator to enable
# (no maintainer script enables or starts it), and clean for systemd's own
# checker. systemd-analyze verify also checks that ExecStart's program
# exists; the unit names it without a folder, for systemd to find in
# /usr/bin or /usr/local/bin, so the copy it checks names the unpacked
# program instead, and that line is the only one changed.
unit="$root/usr/lib/systemd/system/render_server.service"
[[ -f "$unit" ]] || fail "usr/lib/systemd/system/render_server.service is missing"
[[ ! -e "$root/etc/systemd" ]] || fail "the package ships etc/systemd: $(find "$root/etc/systemd" | tr '\n' ' ')"
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  if [[ -f "$work/control/$script" ]] && grep -Eq 'systemctl|deb-systemd|invoke-rc\.d|update-rc\.d' "$work/control/$script"; then
    fail "the package's $script enables or starts a service"
  fi
done
command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing: run scripts/install-deps"
mkdir "$work/unit"
sed "s|^ExecStart=render_server |ExecStart=$root/usr/bin/render_server |" "$unit" >"$work/unit/render_server.service"
[[ "$(diff "$unit" "$work/unit/render_server.service" | grep -c '^[<>]')" == 2 ]] ||
  fail "the unit's ExecStart is not \"render_server ...\": $(grep '^ExecStart' "$unit")"
# verify exits 0 on warnings, so any output at all is a failure.
verify=$(cd "$work/unit" && systemd-analyze verify ./render_server.service 2>&1) ||
  fail "systemd-analyze verify failed: $verify"
[[ -z "$verify" ]] || fail "systemd-analyze verify reports: $verify"

# The fixture page, rendered by the unpacked tool. The webkit host is
# replaced by a wrapper that notes it was started, so the render shows that
# the tool starts the host beside it rather than one of the build.
mv "$root/usr/bin/render_host_webkit" "$root/usr/bin/render_host_webkit.real"
cat >"$root/usr/bin/render_host_webkit" <<EOF
#!/bin/sh
echo started >>"$work/host-started"
exec "$root/usr/bin/render_host_webkit.real" "\$@"
EOF
chmod +x "$root/usr/bin/render_host_webkit"

coproc server { exec python3 "$source_dir/tests/fixtures/server.py"; }
# shellcheck disable=SC2154  # coproc sets server_PID
server_pid=$server_PID
server_in=${server[1]}
read -r -t 30 word port <&"${server[0]}" || fail "the fixture server did not start"
[[ "$word" == PORT && "$port" =~ ^[0-9]+$ ]] || fail "the fixture server said \"$word $port\""

out="$work/out"
"$root/usr/bin/render_client" --engine webkit --quiet --hosts 1 --timeout 120 --out "$out" \
  "http://127.0.0.1:$port/page" >"$work/render.log" 2>&1 ||
  { cat "$work/render.log" >&2; fail "render_client failed"; }
[[ -s "$work/host-started" ]] || fail "render_client did not start the render_host_webkit beside it"
pngs=("$out"/*.png)
[[ -f "${pngs[0]}" ]] || fail "no PNG in the output folder: $(ls "$out")"
[[ "$(head -c 8 "${pngs[0]}" | od -An -tx1 | tr -d ' \n')" == 89504e470d0a1a0a ]] || fail "${pngs[0]} is not a PNG"
grep -q '"kind":"page"' "$out/results.jsonl" || fail "results.jsonl has no page: $(cat "$out/results.jsonl")"
echo "package-test: $(basename "$deb") installs a working render_client and a clean render_server unit (Depends: $depends)"
